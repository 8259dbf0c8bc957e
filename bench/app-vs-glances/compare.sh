#!/usr/bin/env bash
# The application's sampling cost beside Debian's glances refreshing every second, both started
# together on this machine and measured over the same window: CPU time (utime + stime from
# /proc/PID/stat, in clock ticks) and resident size at the end. Installs glances when missing
# (as root). Goal: the service at most 0.10x glances' CPU.
#
#   bash bench/app-vs-glances/compare.sh [BUILD_DIR] [SECONDS]   defaults: build/default, 120
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build/default}
window=${2:-120}
service=$build/Tessary.app/Contents/MacOS/Tessary
[[ -x $service ]] || { echo "compare.sh: no $service; build the default preset first" >&2; exit 2; }
if ! command -v glances >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends glances >/dev/null
fi
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

home=$(mktemp -d)
pids=()
finish() {
    kill "${pids[@]}" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$home"
}
trap finish EXIT
env -i HOME="$home" XDG_DATA_HOME="$home/share" XDG_CONFIG_HOME="$home/config" \
    XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home" PATH=/usr/bin:/bin "$service" >/dev/null 2>&1 &
ours=$!
pids+=("$ours")
glances -q -t 1 --disable-webui >/dev/null 2>&1 &
theirs=$!
pids+=("$theirs")
sleep 20  # past both programs' start
ours_start=$(cpu_ticks "$ours")
theirs_start=$(cpu_ticks "$theirs")
sleep "$window"
ours_used=$(($(cpu_ticks "$ours") - ours_start))
theirs_used=$(($(cpu_ticks "$theirs") - theirs_start))
awk -v o="$ours_used" -v t="$theirs_used" -v hz="$ticks" -v w="$window" \
    -v orss="$(rss_kib "$ours")" -v trss="$(rss_kib "$theirs")" 'BEGIN {
    printf "Tessary  %.3f%% of a core, %.1f MiB resident\n", o / hz / w * 100, orss / 1024
    printf "glances  %.3f%% of a core, %.1f MiB resident\n", t / hz / w * 100, trss / 1024
    if (t > 0) printf "Tessary / glances  %.3fx   (goal <= 0.10x; ticks of 1/%d s: %d against %d)\n", o / t, hz, o, t
}'
