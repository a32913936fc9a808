#!/bin/sh
# Builds Loadmend and starts it as root on the current display.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake -S . -B build/run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
cmake --build build/run -j "$(nproc 2>/dev/null || echo 2)"
if [ "$(id -u)" = 0 ]; then
    exec build/run/loadmend "$@"
fi
exec sudo --preserve-env=DISPLAY,XAUTHORITY build/run/loadmend "$@"
