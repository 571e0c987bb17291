#!/usr/bin/env bash
# Installs what is missing, builds the shell (release) and starts it. Arguments go to the
# shell; with none it opens a transient in-memory database.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" --quiet ostrel3_shell
exec "$build/ostrel3" "$@"
