#!/usr/bin/env bash
# Sets everything up, builds Pellorin and opens it on a real clip: the people-walking video that
# Debian's opencv-doc package ships (installed by the set-up). A run writes its folder beside the
# video, so the clip is first copied, once, into a folder of the user's own:
# ${XDG_DATA_HOME:-~/.local/share}/pellorin/vtest.avi. Extra arguments go to the program as they
# were typed and mean what they meant where they were typed (`scripts/run.sh --screenshot a.png`
# writes a.png into the current folder); with a --video or --project of its own the sample is
# left out. `scripts/run.sh --view 4 --play` opens the "Object tracking" panel and plays.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${PELLORIN_BUILD:-build} # relative to the checkout
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac

# Set-up and build inside the checkout, in a subshell: this shell stays where the user is.
(
  cd "$ROOT"
  bash scripts/setup.sh
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" --target pellorin
)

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

# The sample opens unless the command line names a file of its own (or asks for --help). Read as
# the program reads it: a value option takes the next argument whatever it looks like.
sample=true
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    --video | --project | --help) sample=false; break ;;
    --view | --frame | --frames | --screenshot) i=$((i + 1)) ;;
  esac
done

if $sample; then
  SOURCE=/usr/share/doc/opencv-doc/examples/data/vtest.avi
  DATA=${XDG_DATA_HOME:-}
  case $DATA in /*) ;; *) DATA=$HOME/.local/share ;; esac # XDG: a relative value is ignored
  SAMPLE=$DATA/pellorin/vtest.avi
  if [ ! -f "$SAMPLE" ]; then
    if [ ! -f "$SOURCE" ]; then
      echo "run: the sample video $SOURCE is missing (Debian's opencv-doc package)." >&2
      exit 1
    fi
    mkdir -p "$(dirname "$SAMPLE")"
    # Through a temporary name, so that an interrupted copy never passes for the sample.
    cp "$SOURCE" "$SAMPLE.part"
    mv "$SAMPLE.part" "$SAMPLE"
    echo "run: copied the sample video to $SAMPLE; its runs go into ${SAMPLE%.avi}_analysis/" >&2
  fi
  set -- --video "$SAMPLE" "$@"
fi
exec "$BUILD/app/pellorin" "$@"
