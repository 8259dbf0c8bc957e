#!/usr/bin/env bash
# Demo step: the widget pictures. Writes a snapshot the way the desktop application does
# (a whole new file moved into place), then has the widget host ask the extension for a
# timeline of every widget and family and draw each in light and dark appearance, with a
# gallery page beside the pictures.
set -euo pipefail
: "${TESSARY_BUILD_DIR:?TESSARY_BUILD_DIR must name the build folder}"
: "${TESSARY_DEMO_DIR:?TESSARY_DEMO_DIR must name the demo folder}"

host="$TESSARY_BUILD_DIR/bin/tessary-widget-host"
pictures="$TESSARY_DEMO_DIR/widgets"
# The extension's Application Support folder and user defaults, for this step only.
export XDG_DATA_HOME="$TESSARY_DEMO_DIR/widget-pictures/data"
export XDG_CONFIG_HOME="$TESSARY_DEMO_DIR/widget-pictures/config"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$pictures"

snapshot="$XDG_DATA_HOME/widget_data.json"
written="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
partial="$(mktemp "$XDG_DATA_HOME/.widget_data.XXXXXX")"
cat >"$partial" <<JSON
{
  "cpuUsage": 34.2, "memoryUsage": 71.8, "diskUsage": 62.4, "diskFreeGB": 187.3,
  "networkIn": 3407872, "networkOut": 524288, "maxTemp": 61.5, "thermalState": "Nominal",
  "batteryPercent": 76.3, "isCharging": false, "hasBattery": true, "batteryHealth": "good",
  "gpuUtilization": 18.0, "lastUpdated": "$written",
  "avgCpuUsage": 28.9, "avgMemoryUsage": 70.4, "avgGpuUtilization": 15.5, "avgTemp": 57.8,
  "peakTemp": 68.2, "avgNetworkIn": 2097152, "avgNetworkOut": 409600, "sampleCount": 180
}
JSON
mv -f "$partial" "$snapshot"
echo "--- snapshot written to $snapshot (lastUpdated $written)"

echo "--- drawing every widget and family, light and dark"
"$host" render --kind all --family all --appearance both --scale 2 --out "$pictures" 2>"$TESSARY_DEMO_DIR/widget-pictures/render.log" \
  || { cat "$TESSARY_DEMO_DIR/widget-pictures/render.log" >&2; exit 1; }
# Say so if a face or a symbol had to be replaced.
grep -E "render: (font|symbol)" "$TESSARY_DEMO_DIR/widget-pictures/render.log" >&2 || true
find "$pictures" -maxdepth 1 -name '*.png' -printf '    %f\n' | sort
echo "gallery: $pictures/index.html"
