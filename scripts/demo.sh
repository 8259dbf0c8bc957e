#!/usr/bin/env bash
# The main job: installs what is missing, builds, and drives every program once.
# Each step lives in scripts/demo.d/ and runs in name order with the build folder in
# TESSARY_BUILD_DIR and a scratch folder for this run in TESSARY_DEMO_DIR.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh" default
export TESSARY_SOURCE_DIR="$root"
export TESSARY_BUILD_DIR="$root/build/default"
export TESSARY_DEMO_DIR="${TESSARY_DEMO_DIR:-$root/build/demo}"
rm -rf "$TESSARY_DEMO_DIR"
mkdir -p "$TESSARY_DEMO_DIR"
for step in "$root"/scripts/demo.d/*.sh; do
  [ -e "$step" ] || continue
  echo
  echo "=== $(basename "$step" .sh)"
  bash "$step"
done
echo
echo "demo finished; its files are in $TESSARY_DEMO_DIR"
