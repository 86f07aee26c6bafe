#!/usr/bin/env bash
# Installs what is missing, builds the whole tree and starts the system as far as it exists.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/install-deps.sh"
# A tree of its own: scripts/test.sh builds build/release with other flags,
# and one tree configured two ways rebuilds everything at every switch.
cmake -S "$top" -B build/dev -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/dev -j "$(nproc)"
# The desktop client where there is a display to show it on, the headless
# host otherwise.
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x build/dev/zelvo ]; then
    exec build/dev/zelvo
fi
if [ -x build/dev/zelvod ]; then
    exec build/dev/zelvod
fi
echo "Built the engine library, its tests and benchmarks in build/dev."
echo "The engine has no runnable program yet; 'scripts/test.sh' runs every check."
