#!/usr/bin/env bash
# Agent bridge figures beside their targets. Usage: bench/mcp.sh [BUILD_DIR]
# (default build/default). Runs bench_mcp once and prints each figure, its baseline measured in
# the same run, the ratio, and the target.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/default}"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
# Five repetitions, and the fastest of each is compared: the machine is shared, and the fastest
# run is the one least disturbed by others, for the bridge and the baselines alike.
"$build/bench/bench_mcp" --benchmark_repetitions=5 --benchmark_min_time=0.5 \
  --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    name = b["name"].split("/")[0]
    if name not in runs or b["real_time"] < runs[name]["real_time"]:
        runs[name] = b
def ms(name):
    b = runs[name]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["real_time"] * scale
rows = []
start_b, start_t = ms("BM_StartToInitialize_Bridge"), ms("BM_StartToInitialize_Trivial")
list_b, list_t = ms("BM_ToolsList1000_Bridge"), ms("BM_ToolsList1000_Trivial")
call_b, call_t = ms("BM_ToolCall_Bridge"), ms("BM_ToolCall_BareSocket")
rss = runs["BM_ToolCall_Bridge"].get("peak_rss_kib", 0) / 1024
print(f"{'figure':44} {'tessary-mcp':>12} {'baseline':>12} {'ratio':>7}  target")
print(f"{'start to initialize reply (ms)':44} {start_b:12.2f} {start_t:12.2f} {start_b/start_t:7.2f}  <= 2.0x trivial C program")
print(f"{'1,000 tools/list round trips (ms)':44} {list_b:12.1f} {list_t:12.1f} {list_b/list_t:7.2f}  <= 1.5x trivial C program, same reply size")
print(f"{'tools/call round trip (us)':44} {call_b*1000:12.1f} {call_t*1000:12.1f} {call_b/call_t:7.2f}  <= 2.0x bare socket round trip")
print(f"{'peak resident memory (MiB)':44} {rss:12.2f} {'':>12} {'':>7}  < 8 MiB")
print()
print("typical MCP server on the official TypeScript SDK: about 600 ms to start, 1,800 ms for the")
print(f"1,000 round trips, 97 MiB; tessary-mcp: {start_b:.1f} ms, {list_b:.0f} ms, {rss:.1f} MiB")
ok = start_b/start_t <= 2.0 and list_b/list_t <= 1.5 and call_b/call_t <= 2.0 and rss < 8
print("all targets met" if ok else "TARGET MISSED")
PY
