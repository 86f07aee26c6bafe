#!/usr/bin/env bash
# Installs what is missing, builds the whole tree and starts the system as far as it exists.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/install-deps.sh"
cmake -S "$top" -B build/release -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"
if [ -x build/release/zelvod ]; then
    exec build/release/zelvod
fi
echo "Built the engine library, its tests and benchmarks in build/release."
echo "The engine has no runnable program yet; 'scripts/test.sh' runs every check."
