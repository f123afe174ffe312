#!/usr/bin/env bash
# Sets everything up, builds Pellorin and opens it on a real clip: the people-walking video that
# Debian's opencv-doc package ships (installed by the set-up). Extra arguments go to the program,
# so `scripts/run.sh --view 4 --play` opens the "Object tracking" panel and plays.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${PELLORIN_BUILD:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target pellorin
VIDEO=/usr/share/doc/opencv-doc/examples/data/vtest.avi
# The window needs an X display (this SDL3 build has no Wayland backend; XWayland serves).
if [ -z "${DISPLAY:-}" ]; then
  cat >&2 <<MSG
run: Pellorin is built ($BUILD/app/pellorin) but there is no display to open its window on.
Run this from a desktop session, over "ssh -X", or on a virtual display, for example:
  xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" scripts/run.sh --screenshot pellorin.png
(on a virtual display, --screenshot saves a picture of the window after 8 frames and ends).
MSG
  exit 1
fi
exec "$BUILD/app/pellorin" --video "$VIDEO" "$@"
