#!/usr/bin/env bash
# Runs every test: the default build, the ASan+UBSan build (fuzz seed corpora replayed in
# both), the concurrency tests under ThreadSanitizer, and a clang 14 build check.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
"$root/scripts/setup.sh"
jobs="$(nproc)"

run_preset() {
  local preset="$1"
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
}

run_preset default
echo "== default tests"
ctest --preset default -j"$jobs" --timeout 300

run_preset asan
echo "== asan tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan -j"$jobs" --timeout 600

run_preset tsan
if ctest --preset tsan -N | grep -q 'Total Tests: [1-9]'; then
  echo "== tsan concurrency tests"
  TSAN_OPTIONS=halt_on_error=1 ctest --preset tsan -j"$jobs" --timeout 600
fi

echo "== clang build check"
cmake --preset clang -DTESSARY_TESTS=OFF >/dev/null
cmake --build --preset clang -j"$jobs"
echo "all test stages passed"
