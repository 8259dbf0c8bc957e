#!/usr/bin/env bash
# Demo step: the agent bridge. Starts the demo host (a small stand-in for the desktop
# application's agent socket), then drives tessary-mcp through a scripted MCP session the way
# an AI agent would, printing every request and reply line.
set -euo pipefail
: "${TESSARY_BUILD_DIR:?TESSARY_BUILD_DIR must name the build folder}"
: "${TESSARY_DEMO_DIR:?TESSARY_DEMO_DIR must name the demo folder}"

bin="$TESSARY_BUILD_DIR/bin"
socket="$TESSARY_DEMO_DIR/mcp-host.sock"
requests="$TESSARY_DEMO_DIR/mcp-host-requests.log"
stderr_log="$TESSARY_DEMO_DIR/mcp-stderr.log"

"$bin/tessary-demo-host" "$socket" "$requests" &
host_pid=$!
bridge_pid=""
cleanup() {
  if [ -n "$bridge_pid" ]; then kill "$bridge_pid" 2>/dev/null || true; fi
  kill -TERM "$host_pid" 2>/dev/null || true
  wait "$host_pid" 2>/dev/null || true
}
trap cleanup EXIT

# The socket appears once the host listens; wait for it, for at most 10 s.
for _ in $(seq 100); do
  [ -S "$socket" ] && break
  kill -0 "$host_pid" 2>/dev/null || { echo "the demo host did not start" >&2; exit 1; }
  sleep 0.1
done
[ -S "$socket" ] || { echo "the demo host did not start" >&2; exit 1; }

export TESSARY_SOCKET_PATH="$socket"
coproc BRIDGE { "$bin/tessary-mcp" 2>"$stderr_log"; }
# shellcheck disable=SC2153 # BRIDGE_PID is set by "coproc BRIDGE" above, not a misspelling.
bridge_pid=$BRIDGE_PID
to_bridge=${BRIDGE[1]}
from_bridge=${BRIDGE[0]}

# Sends one line; reads one reply unless the line is a notification. Long replies are cut for
# the screen; the full text is in the demo folder.
n=0
send() {
  local line="$1" expect_reply="${2:-yes}" reply
  n=$((n + 1))
  echo "-> $line"
  printf '%s\n' "$line" >&"$to_bridge"
  if [ "$expect_reply" = yes ]; then
    IFS= read -r -t 30 reply <&"$from_bridge" || { echo "no reply from tessary-mcp" >&2; exit 1; }
    printf '%s\n' "$reply" > "$TESSARY_DEMO_DIR/mcp-reply-$n.json"
    if [ "${#reply}" -gt 400 ]; then
      echo "<- ${reply:0:400}... (${#reply} bytes, mcp-reply-$n.json)"
    else
      echo "<- $reply"
    fi
  else
    echo "   (notification: no reply)"
  fi
  echo
}

send '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"demo","version":"1"}}}'
send '{"jsonrpc":"2.0","method":"notifications/initialized"}' no
send '{"jsonrpc":"2.0","id":2,"method":"tools/list"}'
echo "   tools: $(python3 -c 'import json,sys; print(", ".join(t["name"] for t in json.load(sys.stdin)["result"]["tools"]))' < "$TESSARY_DEMO_DIR/mcp-reply-3.json")"
echo
send '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_system_summary","arguments":{}}}'
send '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"set_fan_speed","arguments":{"rpm":2500,"fan_id":0}}}'
send '{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"reset_fans_to_auto"}}'
send '{"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"get_gpu"}}'
send '{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"format_disk"}}'
send '{"jsonrpc":"2.0","id":8,"method":"ping"}'
send 'this is not JSON'

exec {to_bridge}>&-
wait "$bridge_pid" && status=0 || status=$?
bridge_pid=""
echo "tessary-mcp exited with status $status at the end of its input"
echo "its standard error: $(cat "$stderr_log")"
echo "requests the host received:"
sed 's/^/   /' "$requests"
