#!/usr/bin/env bash
# scripts/run.sh's own work, on a copy of the script in a scratch checkout whose set-up, cmake and
# program are stand-ins: the program records the folder it was started in and its arguments. Shows
# that the sample is copied once into the user's data folder and opened from there, that the
# arguments reach the program as typed and keep their meaning where they were typed, and that a
# file of the user's own replaces the sample. Usage: run_script_test.sh <checkout>
set -uo pipefail
SOURCE_TREE=$1
SAMPLE_SOURCE=/usr/share/doc/opencv-doc/examples/data/vtest.avi
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

mkdir -p "$T/repo/scripts" "$T/repo/build/app" "$T/bin" "$T/home" "$T/work"
cp "$SOURCE_TREE/scripts/run.sh" "$T/repo/scripts/run.sh"
printf '#!/usr/bin/env bash\nexit 0\n' >"$T/repo/scripts/setup.sh"
printf '#!/usr/bin/env bash\nexit 0\n' >"$T/bin/cmake"
cat >"$T/repo/build/app/pellorin" <<'STUB'
#!/usr/bin/env bash
{ pwd; printf '%s\n' "$@"; } >"$CALLS"
STUB
chmod +x "$T/bin/cmake" "$T/repo/build/app/pellorin"
export CALLS=$T/calls PATH=$T/bin:$PATH HOME=$T/home DISPLAY=:99
unset XDG_DATA_HOME PELLORIN_BUILD

passed=0
failed=0
check() { # check <what> <expected> <actual>
  if [ "$2" == "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAILED: %s\n--- expected\n%s\n--- got\n%s\n' "$1" "$2" "$3"
  fi
}
# Runs the script from folder $1 with the remaining arguments; leaves its standard error in $T/err
# and what the program received in $T/calls ("(not started)" when it was not).
run() {
  local dir=$1
  shift
  echo "(not started)" >"$CALLS"
  (cd "$dir" && "$T/repo/scripts/run.sh" "$@") 2>"$T/err"
}
lines() { printf '%s\n' "$@"; }

SAMPLE=$T/home/.local/share/pellorin/vtest.avi

# First start: the sample is copied and opened; the arguments follow it as typed, and the program
# starts in the folder the command was typed in, so a relative picture path lands there.
run "$T/work" --screenshot shot.png --view 4
check "first start" "$(lines "$T/work" --video "$SAMPLE" --screenshot shot.png --view 4)" \
  "$(cat "$CALLS")"
check "the copy is the sample" "same" "$(cmp -s "$SAMPLE_SOURCE" "$SAMPLE" && echo same)"
check "the copy is announced" "1" "$(grep -c "copied the sample video to $SAMPLE" "$T/err")"
check "no partial copy is left" "" "$(ls "$(dirname "$SAMPLE")" | grep -v '^vtest.avi$')"

# Later starts open the same copy, untouched (the user's runs live beside it).
touch -d 2001-02-03 "$SAMPLE"
run "$T/home" --play
check "second start" "$(lines "$T/home" --video "$SAMPLE" --play)" "$(cat "$CALLS")"
check "the copy is kept" "$(date -d 2001-02-03 +%s)" "$(stat -c %Y "$SAMPLE")"
check "nothing announced" "" "$(cat "$T/err")"

# Started by a relative path from inside the checkout: still where it was typed.
echo "(not started)" >"$CALLS"
(cd "$T/repo/scripts" && ./run.sh --frames 2) 2>"$T/err"
check "relative script path" "$(lines "$T/repo/scripts" --video "$SAMPLE" --frames 2)" \
  "$(cat "$CALLS")"

# A file of the user's own replaces the sample; values are taken as typed, spaces and all.
run "$T/work" --project p.json --view 2
check "own project" "$(lines "$T/work" --project p.json --view 2)" "$(cat "$CALLS")"
run "$T/work" --frames 3 --video "my clip.avi"
check "own video" "$(lines "$T/work" --frames 3 --video "my clip.avi")" "$(cat "$CALLS")"
run "$T/work" --help
check "help" "$(lines "$T/work" --help)" "$(cat "$CALLS")"
# A value that looks like an option is a value: this names a picture called "--video".
run "$T/work" --screenshot --video
check "value like an option" "$(lines "$T/work" --video "$SAMPLE" --screenshot --video)" \
  "$(cat "$CALLS")"

# XDG_DATA_HOME chooses the folder; a relative value is ignored, as the XDG rules say.
XDG_DATA_HOME=$T/data run "$T/work"
check "XDG_DATA_HOME" "$(lines "$T/work" --video "$T/data/pellorin/vtest.avi")" "$(cat "$CALLS")"
XDG_DATA_HOME=relative run "$T/work"
check "relative XDG_DATA_HOME" "$(lines "$T/work" --video "$SAMPLE")" "$(cat "$CALLS")"
check "nothing made for a relative value" "no" "$([ -e "$T/work/relative" ] && echo yes || echo no)"

# Without a display: exit 1 with advice, the program never started.
echo "(not started)" >"$CALLS"
(cd "$T/work" && env -u DISPLAY "$T/repo/scripts/run.sh") 2>"$T/err"
check "no display exit code" "1" "$?"
check "no display" "(not started)" "$(cat "$CALLS")"
check "no display advice" "1" "$(grep -c 'xvfb-run' "$T/err")"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
