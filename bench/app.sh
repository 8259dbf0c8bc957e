#!/usr/bin/env bash
# The running application's cost: CPU share of one core and resident memory of Tessary sampling
# this machine every second, measured over SECONDS (default 60) from /proc, with a home of its
# own. Targets: under 0.3% of one core, under 16 MiB. For comparison on the same machine, Debian's
# `glances -q -t 1` was measured at about 2.2% of one core and 52 MiB.
set -euo pipefail
build="${1:-build/default}"
seconds="${2:-60}"
home="$(mktemp -d)"
trap 'kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
XDG_STATE_HOME="$home/state" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" HOME="$home" \
  "$build/Tessary.app/Contents/MacOS/Tessary" 2>/dev/null &
pid=$!
sleep 5  # start-up and the first samples are not what we measure
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
before=$(cpu)
sleep "$seconds"
after=$(cpu)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
awk -v a="$after" -v b="$before" -v t="$ticks" -v s="$seconds" -v r="$rss" 'BEGIN {
  printf "Tessary sampling every second: %.2f%% of one core over %d s (target < 0.3%%), resident %.1f MiB (target < 16 MiB)\n",
         (a - b) / t / s * 100, s, r / 1024 }'
