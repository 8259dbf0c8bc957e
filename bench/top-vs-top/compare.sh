#!/usr/bin/env bash
# The terminal dashboard's cost beside Debian's top, both refreshing every second on this
# machine over the same window: `tessary top` reading the running service in a tmux pane, and
# `top -b -d 1` writing to nowhere. CPU time is utime + stime from /proc/PID/stat (clock ticks).
# The service's own share is measured twice, alone first and then while the dashboard asks it
# every second, so what the dashboard adds to it shows as well. Goal: the dashboard under 0.5% of
# a core.
#
#   bash bench/top-vs-top/compare.sh [BUILD_DIR] [SECONDS]   defaults: build/default, 60
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build/default}
window=${2:-60}
service=$build/Tessary.app/Contents/MacOS/Tessary
cli=$build/bin/tessary
for program in "$service" "$cli"; do
    [[ -x $program ]] || { echo "compare.sh: no $program; build the default preset first" >&2; exit 2; }
done
command -v tmux >/dev/null || { echo "compare.sh: tmux is needed (scripts/setup.sh installs it)" >&2; exit 2; }
command -v top >/dev/null || { echo "compare.sh: top (procps) is needed" >&2; exit 2; }
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
share() { awk -v t="$1" -v hz="$ticks" -v w="$window" 'BEGIN { printf "%.3f%% of a core (%d ticks of 1/%d s)", t / hz / w * 100, t, hz }'; }

home=$(mktemp -d)
socket=$home/tmux.sock
pids=()
finish() {
    tmux -S "$socket" kill-server 2>/dev/null || true
    kill "${pids[@]}" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$home"
}
trap finish EXIT
own_home=(env -i HOME="$home" XDG_DATA_HOME="$home/share" XDG_CONFIG_HOME="$home/config"
          XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 TERM=xterm-256color)
"${own_home[@]}" "$service" >/dev/null 2>&1 &
ours=$!
pids+=("$ours")
for _ in $(seq 100); do
    "${own_home[@]}" "$cli" status >/dev/null 2>&1 && break
    sleep 0.2
done
sleep 5  # past the service's start

alone_start=$(cpu_ticks "$ours")
sleep "$window"
alone=$(($(cpu_ticks "$ours") - alone_start))

tmux -S "$socket" -f /dev/null new-session -d -x 100 -y 40 "${own_home[*]} $cli top"
dashboard=$(tmux -S "$socket" display-message -p '#{pane_pid}')
top -b -d 1 >/dev/null &
theirs=$!
pids+=("$theirs")
sleep 10  # past both programs' start
if ! tmux -S "$socket" capture-pane -p | grep -q "(service)"; then
    echo "compare.sh: the dashboard is not reading the service:" >&2
    tmux -S "$socket" capture-pane -p >&2
    exit 1
fi
dashboard_start=$(cpu_ticks "$dashboard")
theirs_start=$(cpu_ticks "$theirs")
serving_start=$(cpu_ticks "$ours")
sleep "$window"
dashboard_used=$(($(cpu_ticks "$dashboard") - dashboard_start))
theirs_used=$(($(cpu_ticks "$theirs") - theirs_start))
serving=$(($(cpu_ticks "$ours") - serving_start))

echo "over ${window} s each, refreshing every second:"
echo "tessary top                   $(share "$dashboard_used")   (goal < 0.5%)"
echo "top -b -d 1                   $(share "$theirs_used")"
echo "the service, alone            $(share "$alone")"
echo "the service, with tessary top $(share "$serving")"
awk -v o="$dashboard_used" -v t="$theirs_used" 'BEGIN { if (t > 0) printf "tessary top / top             %.2fx\n", o / t }'
