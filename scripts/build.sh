#!/usr/bin/env bash
# Configures and builds one preset (default: "default"). Usage: scripts/build.sh [PRESET]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${1:-default}"
cd "$root"
"$root/scripts/setup.sh"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)"
