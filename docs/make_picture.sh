#!/usr/bin/env bash
# Remakes docs/pellorin.png, the README's picture, with the program itself: vtest.avi with a
# background model and a little mask clean-up, trained in the "Background model" panel, then the
# "Object tracking" panel playing from frame 230 so that the walkers carry numbers and trails.
# Needs a build (scripts/run.sh makes one) and xdotool; starts its own virtual display.
# Usage: docs/make_picture.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
PROGRAM=$(realpath "${1:-build}")/app/pellorin
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cp /usr/share/doc/opencv-doc/examples/data/vtest.avi "$WORK/"
# MOG2 trained on frames 0 to 199 with shadows removed; an opening of 3 px drops specks and a
# closing of 9 px joins the parts of one walker; smaller blobs than 400 px² are not objects.
cat >"$WORK/vtest.pellorin.json" <<JSON
{"version": 1, "video": "$WORK/vtest.avi", "detection": 1,
 "hsv_lower": [0, 0, 0], "hsv_upper": [179, 255, 140], "min_blob_area": 400,
 "start_frame": 0, "frame_step": 1, "match_distance": 50, "max_lost_frames": 10,
 "background": {"algorithm": 0, "from_frame": 0, "to_frame": 199, "history": 500,
                "threshold": 16, "shadows": 1},
 "morphology": [{"operation": 2, "shape": 2, "size": 3, "iterations": 1, "enabled": 1},
                {"operation": 3, "shape": 2, "size": 9, "iterations": 1, "enabled": 1}],
 "rois": []}
JSON

cat >"$WORK/drive.sh" <<'DRIVE'
#!/usr/bin/env bash
# Runs inside the virtual display: the program ends by itself after 2200 frames (about twenty
# seconds here) with its screenshot; meanwhile the clicks train the model and start playback.
set -euo pipefail
"$1" --project "$2" --view 1 --frame 230 --frames 2200 --screenshot "$3" &
pid=$!
W=$(xdotool search --sync --onlyvisible --name '^Pellorin$' | head -1)
sleep 2
eval "$(xdotool getwindowgeometry --shell "$W")"
click() { xdotool mousemove $((X + $1)) $((Y + $2)) click 1; sleep 0.5; }
click 425 613 # "Train background" in the 1440 x 900 window
sleep 8       # training 200 frames
click 87 429  # "5 Object tracking" in the sidebar
xdotool mousemove $((X + 1400)) $((Y + 880)) key --window "$W" space # play
wait "$pid"
DRIVE
chmod +x "$WORK/drive.sh"
xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" \
  "$WORK/drive.sh" "$PROGRAM" "$WORK/vtest.pellorin.json" "$PWD/docs/pellorin.png"
echo "docs/pellorin.png written"
