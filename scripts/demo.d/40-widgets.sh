#!/usr/bin/env bash
# Demo step: the widget extension. Writes a snapshot the way the desktop application does,
# lists the widgets the extension offers, and prints view trees as the widget host sees
# them: one in full, the others as outlines.
set -euo pipefail
: "${TESSARY_BUILD_DIR:?TESSARY_BUILD_DIR must name the build folder}"
: "${TESSARY_DEMO_DIR:?TESSARY_DEMO_DIR must name the demo folder}"

host="$TESSARY_BUILD_DIR/bin/tessary-widget-host"
demo="$TESSARY_DEMO_DIR/widgets"
# The extension's Application Support folder and user defaults for this demo only.
export XDG_DATA_HOME="$demo/data"
export XDG_CONFIG_HOME="$demo/config"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
rm -f "$XDG_CONFIG_HOME/com.orvane.Tessary.TessaryWidgets.plist"  # start in Celsius

snapshot="$XDG_DATA_HOME/widget_data.json"
written="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
cat >"$snapshot" <<JSON
{
  "cpuUsage": 23.5, "memoryUsage": 61.2, "diskUsage": 48.0, "diskFreeGB": 245.6,
  "networkIn": 1572864, "networkOut": 204800, "maxTemp": 52.3, "thermalState": "Nominal",
  "batteryPercent": 87.46, "isCharging": true, "hasBattery": true, "batteryHealth": "good",
  "gpuUtilization": 12.5, "lastUpdated": "$written",
  "avgCpuUsage": 19.8, "avgMemoryUsage": 60.1, "avgGpuUtilization": 10.2, "avgTemp": 49.6,
  "peakTemp": 58.9, "avgNetworkIn": 1048576, "avgNetworkOut": 102400, "sampleCount": 720
}
JSON
echo "--- snapshot written to $snapshot (lastUpdated $written)"

echo "--- the widgets"
"$host" list

# One line per node: type, its main properties, and the view that built it.
outline() {
  python3 -c '
import json, sys
doc = json.load(sys.stdin)
print("%s %s  request=%s  reloadAfter=%s" % (doc["kind"], doc["family"], doc["request"], doc["reloadAfter"]))
def show(n, depth):
    parts = [n["type"]]
    for key in ("alignment", "spacing", "symbol"):
        if key in n and n[key] is not None: parts.append("%s=%s" % (key, n[key]))
    if "text" in n: parts.append(json.dumps(n["text"], ensure_ascii=False))
    if n.get("type") == "circle": parts.append("trim=%.3f" % n["trim"]["to"])
    frame = n.get("modifiers", {}).get("frame")
    if frame: parts.append("frame=" + ",".join("%s:%s" % (k, v) for k, v in frame.items() if k != "alignment"))
    if n.get("name"): parts.append("[%s]" % n["name"])
    print("  " * depth + " ".join(str(p) for p in parts))
    for c in n.get("children", []): show(c, depth + 1)
show(doc["tree"], 1)
'
}

echo
echo "--- BatteryWidget, systemSmall, in full"
"$host" tree --kind BatteryWidget --family systemSmall 2>/dev/null

for request in "SystemOverviewWidget systemLarge" "NetworkWidget systemMedium" "BatteryWidget systemLarge"; do
  read -r kind family <<<"$request"
  echo
  echo "--- $kind, $family, as an outline"
  "$host" tree --kind "$kind" --family "$family" 2>/dev/null | outline
done

echo
echo "--- the gallery preview (placeholder record) of the overview, and the Fahrenheit setting"
"$host" tree --kind SystemOverviewWidget --family systemMedium --preview | outline
cat >"$XDG_CONFIG_HOME/com.orvane.Tessary.TessaryWidgets.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>temperatureUnit</key><integer>1</integer></dict></plist>
PLIST
"$host" tree --kind SystemOverviewWidget --family systemLarge 2>/dev/null | outline | grep -E "°F|Temp|Peak"
