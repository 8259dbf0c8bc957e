#!/usr/bin/env bash
# Demo step: the agent drives the fans through the whole road. tessary-smc-sim, the helper
# authorising the application, Tessary from its bundle, and MCP calls through the bridge inside
# the bundle: get_fan_status, set_fan_curve "Balanced" with the fans following the simulated
# load, the CPU pushed past 95 °C so the helper's watchdog takes over, reset_fans_to_auto; then a
# short performance session recorded, given a frame log and analysed.
set -euo pipefail
: "${TESSARY_BUILD_DIR:?TESSARY_BUILD_DIR must name the build folder}"
: "${TESSARY_DEMO_DIR:?TESSARY_DEMO_DIR must name the demo folder}"

bundle="$TESSARY_BUILD_DIR/Tessary.app"
app="$bundle/Contents/MacOS/Tessary"
bridge="$bundle/Contents/MacOS/tessary-mcp"
cli="$TESSARY_BUILD_DIR/bin/tessary"
sim="$TESSARY_BUILD_DIR/bin/tessary-smc-sim"
helper="$TESSARY_BUILD_DIR/bin/com.orvane.Tessary.SMCHelper"
demo="$TESSARY_DEMO_DIR/fan-tools"
mkdir -p "$demo"
export XDG_STATE_HOME="$demo/state" XDG_DATA_HOME="$demo/data" XDG_CONFIG_HOME="$demo/config"
export TESSARY_SMC_SIM_SOCKET="$demo/sim.sock" TESSARY_HELPER_SOCKET="$demo/helper.sock"
export TESSARY_HELPER_STATE_DIR="$demo/helper-state"
unset TESSARY_SOCKET_PATH TESSARY_BUNDLE_ID
socket="$XDG_DATA_HOME/Tessary/mcp.sock"

pids=()
stop_all() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; wait "${pids[i]}" 2>/dev/null || true; done
}
trap stop_all EXIT
wait_for_socket() {
  for _ in $(seq 150); do
    [ -S "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
ctl() { "$sim" ctl --socket "$TESSARY_SMC_SIM_SOCKET" "$@"; }
# One tool call through the bridge; prints the reply's text.
mcp() {
  local args="${2:-}"
  [ -n "$args" ] || args='{}'
  printf '%s\n%s\n' \
    '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"demo","version":"1"}}}' \
    "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"$1\",\"arguments\":$args}}" \
    | "$bridge" 2>>"$demo/mcp-stderr.log" | tail -n 1 | tee -a "$demo/mcp-replies.jsonl" | python3 -c '
import json, sys
result = json.loads(sys.stdin.read())["result"]
print(("  (error) " if result.get("isError") else "  ") + result["content"][0]["text"].split("\n\n")[0])'
}
fans() { ctl fans; }

"$sim" serve --profile apple-silicon --socket "$TESSARY_SMC_SIM_SOCKET" 2>"$demo/sim.log" &
pids+=($!)
wait_for_socket "$TESSARY_SMC_SIM_SOCKET" "${pids[-1]}" || { cat "$demo/sim.log" >&2; exit 1; }
# The helper serves only the application's executable, a file only root may change.
chmod go-w "$app"
TESSARY_HELPER_CLIENT="$app" "$helper" 2>"$demo/helper.log" &
pids+=($!)
wait_for_socket "$TESSARY_HELPER_SOCKET" "${pids[-1]}" || { cat "$demo/helper.log" >&2; exit 1; }
"$app" 2>"$demo/tessary.log" &
pids+=($!)
wait_for_socket "$socket" "${pids[-1]}" || { cat "$demo/tessary.log" >&2; exit 1; }
echo "--- simulator, helper (authorising $app) and Tessary running"

echo "--- get_fan_status"
mcp get_fan_status
echo "--- set_fan_curve Balanced, the machine under full load"
mcp set_fan_curve '{"curve":"Balanced"}'
ctl load 100 >/dev/null
for i in 1 2 3; do sleep 5; echo "    after $((i * 5)) s: $(ctl temp)"; fans; done
echo "--- the CPU pushed to 97 °C: the watchdog sends every fan to its maximum"
ctl set-temp 97 >/dev/null
for _ in $(seq 100); do
  ctl fans --json | python3 -c 'import json,sys; sys.exit(0 if all(f["target"] == f["max"] for f in json.load(sys.stdin)) else 1)' && break
  sleep 0.1
done
fans
ctl load 30 >/dev/null
echo "--- set_fan_speed 2500 RPM on fan 0 (the curve stops first)"
mcp set_fan_speed '{"rpm":2500,"fan_id":0}'
fans
echo "--- reset_fans_to_auto"
mcp reset_fans_to_auto
fans

echo "--- a short performance session"
"$cli" session start --name "Demo run" --app demo --notes "simulated load"
sleep 5
"$cli" session stop
# A small MangoHud log: five seconds at 60 FPS with one 80 ms hitch.
python3 - "$demo/frames.csv" <<'PY'
import sys
with open(sys.argv[1], "w") as out:
    out.write("os,cpu,gpu\nDebian,demo,demo\nfps,frametime,elapsed\n")
    t = 0
    for i in range(300):
        ms = 80.0 if i == 150 else 16.6
        t += ms
        out.write("%.1f,%.1f,%d\n" % (1000 / ms, ms, int(t * 1e6)))
PY
"$cli" session attach-frames 1 "$demo/frames.csv"
mcp get_performance_session '{"session_id":1}'
mcp list_performance_sessions
echo "    (full replies: $demo/mcp-replies.jsonl)"
