#!/usr/bin/env bash
# Peak resident memory of tessary-widget-host drawing all eighteen pictures (three widgets,
# three families, light and dark, PNG at 2x and SVG). The goal is under 64 MiB.
# Usage: bench/render/peak-memory.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/default}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
python3 - "$build/bin/tessary-widget-host" "$root/share/widgets/snapshot-full.json" "$out" <<'PY'
import resource, subprocess, sys, time
host, snapshot, out = sys.argv[1:4]
start = time.monotonic()
run = subprocess.run([host, "render", "--snapshot", snapshot, "--out", out],
                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
elapsed = time.monotonic() - start
if run.returncode != 0:
    sys.exit("render failed with status %d" % run.returncode)
peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
print(run.stdout.strip())
print("wall time: %.2f s for 18 pictures" % elapsed)
print("peak resident memory: %.1f MiB (goal: under 64 MiB)" % (peak_kib / 1024))
sys.exit(0 if peak_kib < 64 * 1024 else 1)
PY
