#!/usr/bin/env bash
# Demo step: the application on this machine's live data. Starts Tessary from its bundle, drives
# an MCP session through the bridge inside the bundle (system summary, top processes, history),
# asks for the status and the insights by hand, draws the widgets from the snapshot the
# application wrote, and stops it with SIGTERM.
set -euo pipefail
: "${TESSARY_BUILD_DIR:?TESSARY_BUILD_DIR must name the build folder}"
: "${TESSARY_DEMO_DIR:?TESSARY_DEMO_DIR must name the demo folder}"

bundle="$TESSARY_BUILD_DIR/Tessary.app"
cli="$TESSARY_BUILD_DIR/bin/tessary"
host="$TESSARY_BUILD_DIR/bin/tessary-widget-host"
demo="$TESSARY_DEMO_DIR/application"
# The application's folders for this demo only: history, settings, socket and snapshot.
export XDG_STATE_HOME="$demo/state"
export XDG_DATA_HOME="$demo/data"
export XDG_CONFIG_HOME="$demo/config"
unset TESSARY_SOCKET_PATH TESSARY_BUNDLE_ID
mkdir -p "$XDG_STATE_HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
socket="$XDG_DATA_HOME/Tessary/mcp.sock"
snapshot="$XDG_DATA_HOME/widget_data.json"

"$bundle/Contents/MacOS/Tessary" 2>"$demo/tessary.log" &
app_pid=$!
cleanup() { kill -TERM "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; }
trap cleanup EXIT

for _ in $(seq 150); do
  [ -S "$socket" ] && [ -f "$snapshot" ] && break
  kill -0 "$app_pid" 2>/dev/null || { cat "$demo/tessary.log" >&2; echo "Tessary did not start" >&2; exit 1; }
  sleep 0.1
done
[ -S "$socket" ] || { cat "$demo/tessary.log" >&2; echo "Tessary did not start" >&2; exit 1; }
echo "--- Tessary $("$cli" --version | cut -d' ' -f2) running (pid $app_pid), socket $socket"
# A few history samples before asking for history (one every 5 seconds).
sleep 11

echo "--- MCP session through $bundle/Contents/MacOS/tessary-mcp"
{
  echo '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"demo","version":"1"}}}'
  echo '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  echo '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_system_summary","arguments":{}}}'
  echo '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_top_processes","arguments":{"sort_by":"cpu","limit":5}}}'
  echo '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get_history","arguments":{"metric":"cpu","range":"1h"}}}'
} | "$bundle/Contents/MacOS/tessary-mcp" 2>"$demo/mcp-stderr.log" >"$demo/mcp-replies.jsonl"
python3 - "$demo/mcp-replies.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    reply = json.loads(line)
    result = reply.get("result", {})
    if "content" in result:
        text = result["content"][0]["text"].split("\n\n")[0]
        print("  id %s%s: %s" % (reply["id"], " (error)" if result.get("isError") else "", text))
    elif "serverInfo" in result:
        print("  id %s: initialized, server %s %s" % (reply["id"], result["serverInfo"]["name"], result["serverInfo"].get("version", "")))
PY
echo "    (full replies: $demo/mcp-replies.jsonl)"

echo "--- tessary status"
"$cli" status
echo "--- tessary call get_insights"
"$cli" call get_insights

echo "--- widget pictures from the snapshot Tessary wrote ($snapshot)"
pictures="$demo/widgets"
mkdir -p "$pictures"
"$host" render --kind all --family all --appearance light --scale 2 --out "$pictures" 2>"$demo/render.log" \
  || { cat "$demo/render.log" >&2; exit 1; }
find "$pictures" -maxdepth 1 -name '*.png' -printf '    %f\n' | sort
echo "gallery: $pictures/index.html"

kill -TERM "$app_pid"
wait "$app_pid"
trap - EXIT
[ -S "$socket" ] && { echo "the socket was left behind" >&2; exit 1; }
echo "--- Tessary stopped cleanly: socket removed, history in $XDG_STATE_HOME/Tessary, snapshot kept"
