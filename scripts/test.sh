#!/usr/bin/env bash
# Sets everything up, builds Pellorin with its tests and runs the whole suite under a virtual
# X display (Xvfb), so it needs no display of its own. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${PELLORIN_BUILD:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD"
# A test that fails is run once more and must then pass: one X server serves every window test
# running at once, and on a loaded machine a program has now and then failed to start its window
# (seen once in many full runs). A real fault fails both times; the first failure stays in the log.
# -noreset: without it Xvfb resets whenever its last client disconnects, and a test program that
# connects during the reset fails with "No available video device".
xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" \
  ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" --repeat until-pass:2 "$@"
