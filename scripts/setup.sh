#!/usr/bin/env bash
# A user's first command: installs what building and running Zelvo needs
# (scripts/packages.d/run.txt, nothing the tests use), builds the two
# programs, zelvo and zelvod, in build/app and starts one: the desktop
# client where there is a display, zelvod in the foreground otherwise. Run
# again, it starts the program at once (a built tree is not built again).
#   ./scripts/setup.sh [--build-only] [OPTIONS OF THE PROGRAM...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build_only=0
if [ "${1:-}" = "--build-only" ]; then
    build_only=1
    shift
fi
"$top/scripts/install-deps.sh" run
# A tree of its own (the preset "app" of CMakePresets.json): scripts/test.sh
# builds its trees with other flags, and one tree configured two ways
# rebuilds everything at every switch.
dir=build/app
if [ ! -f "$dir/build.ninja" ]; then
    cmake --preset app >/dev/null
fi
cmake --build --preset app -j "$(nproc)"
[ "$build_only" -eq 1 ] && { echo "setup: built $dir/zelvo and $dir/zelvod"; exit 0; }
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    exec "$dir/zelvo" "$@"
fi
exec "$dir/zelvod" "$@"
