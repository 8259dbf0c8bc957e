#!/usr/bin/env bash
# Demo step: `tessary top` on this machine's live data. Starts the service with folders of its
# own, runs the dashboard in a detached tmux window of 100x32 until it shows the service's
# processes, saves that screen in build/demo/top/screen.txt and prints it, then quits with q.
set -euo pipefail
: "${TESSARY_BUILD_DIR:?TESSARY_BUILD_DIR must name the build folder}"
: "${TESSARY_DEMO_DIR:?TESSARY_DEMO_DIR must name the demo folder}"

cli="$TESSARY_BUILD_DIR/bin/tessary"
demo="$TESSARY_DEMO_DIR/top"
export XDG_STATE_HOME="$demo/state"
export XDG_DATA_HOME="$demo/data"
export XDG_CONFIG_HOME="$demo/config"
unset TESSARY_SOCKET_PATH TESSARY_BUNDLE_ID NO_COLOR
mkdir -p "$XDG_STATE_HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
socket="$XDG_DATA_HOME/Tessary/mcp.sock"
tmux_socket="$demo/tmux.sock"

"$cli" 2>"$demo/tessary.log" &
service_pid=$!
cleanup() {
  tmux -S "$tmux_socket" -f /dev/null kill-server 2>/dev/null || true
  kill -TERM "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 150); do
  [ -S "$socket" ] && break
  sleep 0.1
done
[ -S "$socket" ] || { cat "$demo/tessary.log" >&2; echo "Tessary did not start" >&2; exit 1; }

LANG=C.UTF-8 LC_ALL=C.UTF-8 tmux -S "$tmux_socket" -f /dev/null new-session -d -x 100 -y 32 \
  "$cli top; echo EXIT=\$?; sleep 30"
# Two refreshes after the service answers, so the CPU rows and rates are measured.
shown=""
for _ in $(seq 100); do
  shown="$(tmux -S "$tmux_socket" capture-pane -p)"
  case "$shown" in *"(service)"*"cpu0 "*"Processes by CPU"*) break ;; esac
  sleep 0.1
done
sleep 2
tmux -S "$tmux_socket" capture-pane -p >"$demo/screen.txt"
echo "--- tessary top (100x32, saved in $demo/screen.txt)"
cat "$demo/screen.txt"
tmux -S "$tmux_socket" send-keys q
for _ in $(seq 50); do
  tmux -S "$tmux_socket" capture-pane -p | grep -q "EXIT=0" && break
  sleep 0.1
done
tmux -S "$tmux_socket" capture-pane -p | grep -q "EXIT=0" || { echo "tessary top did not quit with q" >&2; exit 1; }
echo "--- q quit it with exit status 0"
