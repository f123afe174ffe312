#!/usr/bin/env bash
# Sets everything up, builds Pellorin with its tests and runs the whole suite under a virtual
# X display (Xvfb), so it needs no display of its own. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${PELLORIN_BUILD:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD"
xvfb-run -a -s "-screen 0 1600x1000x24" \
  ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" "$@"
