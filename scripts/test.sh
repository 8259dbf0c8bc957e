#!/usr/bin/env bash
# Runs every test. Stages:
#   format   clang-format --dry-run --Werror over the tree's C++ files, and shellcheck (every
#            severity, style included) over the shell scripts of scripts/ and .ci/;
#   default  g++ build of everything, each header compiled on its own, its tests, each
#            benchmark run once for a moment, the fuzz seed corpora replayed, the folder rules
#            checked;
#   asan     clang build with AddressSanitizer + UndefinedBehaviorSanitizer (also the clang
#            build check), its tests and the fuzz seed corpora, no benchmarks;
#   tsan     ThreadSanitizer build of only the tests labelled "concurrency" and what they
#            run, and those tests;
#   package  the Debian package built from the default build, checked, installed, used from
#            its installed paths and removed again (scripts/package-test.sh; needs root).
# Usage: scripts/test.sh [--quick]   (--quick: format and default stages only)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

quick=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: unknown option '$arg' (try --help)" >&2; exit 2 ;;
  esac
done

"$root/scripts/setup.sh"
jobs="$(nproc)"
started=$SECONDS

stage() { echo "== $1 ($(( SECONDS - started )) s)"; }

stage "format"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git -C "$root" ls-files --cached --others --exclude-standard \
                           '*.cpp' '*.hpp' '*.h' '*.c')
else
  mapfile -t sources < <(find . -path ./build -prune -o -type f \
                           \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' \) -print)
fi
existing=()
for f in "${sources[@]}"; do [ -f "$f" ] && existing+=("$f"); done
clang-format --dry-run --Werror "${existing[@]}"
# Every shell script: the *.sh files under scripts/ and .ci/, and .ci/run.
mapfile -t scripts < <(find scripts .ci -type f \( -name '*.sh' -o -path .ci/run \) | sort)
shellcheck --severity=style --external-sources "${scripts[@]}"

build() {
  local preset="$1"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
}

stage "default build"
build default
stage "default tests"
ctest --preset default -j"$jobs" --timeout 300

if [ "$quick" -eq 1 ]; then
  echo "quick test stages passed in $(( SECONDS - started )) s"
  exit 0
fi

stage "asan build (clang)"
build asan
stage "asan tests"
ctest --preset asan -j"$jobs" --timeout 600

stage "tsan build (concurrency tests only)"
build tsan
stage "tsan tests"
ctest --preset tsan -j"$jobs" --timeout 600

# Last: it installs the package on this machine, and every other stage can fail it first.
stage "package"
bash "$root/scripts/package-test.sh" default

echo "all test stages passed in $(( SECONDS - started )) s"
