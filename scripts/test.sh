#!/usr/bin/env bash
# Sets everything up, builds Pellorin with its tests and runs the whole suite under a virtual
# X display (Xvfb), so it needs no display of its own. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${PELLORIN_BUILD:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD"
# Every test runs once: a failure is a fault to mend, never a reason to run it again.
# -noreset: Xvfb otherwise resets whenever its last client disconnects, and a test program that
# connects during the reset fails with "No available video device"; with many test programs
# starting and ending at once, that happened about once in a hundred connections.
xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" \
  ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" "$@"
