#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through CTest (the slow
# and fuzz labels are left to their own runs: scripts/test.sh -L slow).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="${OSTREL_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release ${OSTREL_CMAKE_ARGS:-}
ninja -C "$build"
jobs=$(nproc 2>/dev/null || echo 2)
if [ $# -eq 0 ]; then
  set -- -LE 'slow|fuzz'
fi
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
