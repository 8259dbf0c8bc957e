#!/usr/bin/env bash
# Fuzzes one target with libFuzzer for a while (default 60 s).
# Usage: scripts/fuzz.sh NAME [SECONDS]. New crashes land in fuzz/artifacts/NAME/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
name="${1:?usage: scripts/fuzz.sh NAME [SECONDS]}"
seconds="${2:-60}"
"$root/scripts/build.sh" fuzz
work="$root/build/fuzz/corpus-$name"
mkdir -p "$work" "$root/fuzz/artifacts/$name"
# Leaks of libraries' own process-long allocations are not findings (tests/sanitizers/lsan.supp).
LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
  "$root/build/fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" \
  -artifact_prefix="$root/fuzz/artifacts/$name/" "$work" "$root/fuzz/corpus/$name"
