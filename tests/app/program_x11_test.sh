#!/usr/bin/env bash
# End to end on a real X display: starts the built program (a copy in a scratch folder); drops a
# master on Text1 from tonvare_drag_source, moved by xdotool, and checks that Text1 changed; drops
# a text file and checks that a message box reports it and Text1 stays; clicks About and checks
# that the About box shows and goes again and that its chime reached the test's null sink; then
# clicks END and checks that the program ends by itself.
# Needs the display and the sink that tools/test_env.sh provides; exits 77 (skipped) without them.
set -euo pipefail

build="${1:?usage: program_x11_test.sh BUILD_DIR}"
if [ -z "${TONVARE_TEST_DISPLAY:-}" ] || [ -z "${TONVARE_TEST_SINK:-}" ]; then
    echo "program_x11_test: no test display or sink (run through tools/test_env.sh); skipped"
    exit 77
fi
export DISPLAY="$TONVARE_TEST_DISPLAY"

work="$(mktemp -d /tmp/tonvare-x11.XXXXXX)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "program_x11_test: $*" >&2
    [ -f "$work/tonvare.log" ] && cat "$work/tonvare.log" >&2
    exit 1
}
# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
    local tries="$1"
    shift
    for _ in $(seq "$tries"); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

mkdir -p "$work/program" "$work/home"
mkdir -m 700 "$work/runtime"
cp "$build/bin/tonvare" "$work/program/"
cp -r "$build/bin/media" "$work/program/"

HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=xcb \
    "$work/program/tonvare" >"$work/tonvare.log" 2>&1 &
program=$!
pids+=($program)

main_window() { xdotool search --onlyvisible --name '^Tonvare$' 2>/dev/null | head -n 1; }
main_window_shown() { [ -n "$(main_window)" ]; }
wait_for 200 main_window_shown || fail "the main window did not show"
window="$(main_window)"
[ -d "$work/program/Wav_tmp" ] || fail "no work folder beside the program"
eval "$(xdotool getwindowgeometry --shell "$window")"
sleep 0.5

# Drops: Text1 is at 4,0 (153 x 21) in the client area, which is the window's bottom 55 pixels.
sox -n -r 11025 -b 8 -e unsigned-integer -c 1 "$work/voice.wav" synth 0.2 sine 440
echo "no sound" >"$work/notes.txt"
client_top=$((HEIGHT - 55))
shoot_text1() { import -window "$window" -crop "153x21+4+$client_top" +repage "$1"; }
same_picture() { [ "$(compare -metric AE "$1" "$2" null: 2>&1)" = "0" ]; }
tonvare_windows() { xdotool search --onlyvisible --name '^Tonvare$' 2>/dev/null | wc -l; }
message_box_shown() { [ "$(tonvare_windows)" -ge 2 ]; }
source_window() { xdotool search --onlyvisible --name '^tonvare drag source$' 2>/dev/null | head -n 1; }
source_shown() { [ -n "$(source_window)" ]; }
# Starts a drag of $1 and lets go of it over Text1. The drag source stays up for the target to
# fetch the data; it is stopped after the drop has been answered.
drop_on_text1() {
    "$build/tests-bin/tonvare_drag_source" "$1" >"$work/drag.out" 2>&1 &
    drag_source=$!
    pids+=($drag_source)
    wait_for 100 source_shown || fail "the drag source did not show"
    xdotool mousemove --window "$(source_window)" 60 30 mousedown 1
    sleep 0.3
    for x in 20 40 60; do
        xdotool mousemove --window "$window" "$x" $((client_top + 10))
        sleep 0.2
    done
    xdotool mouseup 1
}
drag_answered() { grep -q -e dropped -e refused "$work/drag.out"; }
text1_changed() {
    shoot_text1 "$work/text1_now.png"
    ! same_picture "$work/text1_first.png" "$work/text1_now.png"
}
one_tonvare_window() { [ "$(tonvare_windows)" -eq 1 ]; }

shoot_text1 "$work/text1_first.png"
drop_on_text1 "$work/voice.wav"
wait_for 50 drag_answered || fail "the master's drag did not end"
grep -q dropped "$work/drag.out" || fail "the master's drop was refused"
wait_for 50 text1_changed || fail "Text1 did not change after the master's drop"
kill "$drag_source" 2>/dev/null || true
one_tonvare_window || fail "a message box came up for a good master"
shoot_text1 "$work/text1_master.png"

drop_on_text1 "$work/notes.txt"
wait_for 50 message_box_shown || fail "no message box reported the refused file"
xdotool key Return
wait_for 50 one_tonvare_window || fail "the message box did not close"
kill "$drag_source" 2>/dev/null || true
shoot_text1 "$work/text1_refused.png"
same_picture "$work/text1_master.png" "$work/text1_refused.png" || fail "a refused file changed Text1"

# Recorded from the sink's monitor while About plays: 16-bit mono at 22050 Hz.
parec --device="$TONVARE_TEST_SINK.monitor" --format=s16le --channels=1 --rate=22050 --raw \
    >"$work/sound.raw" &
recorder=$!
pids+=($recorder)

# About is the last item of the menu bar: click just inside the right end of the bar's text.
import -window "$window" "$work/main.png"
about_x="$(convert "$work/main.png" -crop "${WIDTH}x18+0+0" +repage -colorspace gray \
    -threshold 50% -negate -format '%@' info: | sed 's/^\([0-9]*\)x[0-9]*+\([0-9]*\)+.*/\1 \2/' \
    | awk '{ print $1 + $2 - 12 }')"
xdotool mousemove --window "$window" "$about_x" 9 click 1

about_box() {
    local id
    for id in $(xdotool search --onlyvisible --class tonvare 2>/dev/null); do
        if xdotool getwindowgeometry "$id" 2>/dev/null | grep -q 'Geometry: 324x204'; then
            echo "$id"
            return 0
        fi
    done
    return 1
}
about_box_shown() { about_box >/dev/null; }
about_box_gone() { ! about_box >/dev/null; }
wait_for 50 about_box_shown || fail "the About box did not show"
wait_for 150 about_box_gone || fail "the About box stayed"
kill "$recorder"
wait "$recorder" 2>/dev/null || true

peak="$(sox -t raw -r 22050 -e signed-integer -b 16 -c 1 "$work/sound.raw" -n stat 2>&1 \
    | sed -n 's/^Maximum amplitude: *//p')"
awk -v p="${peak:-0}" 'BEGIN { exit !(p > 0.05) }' \
    || fail "no chime reached the sink (peak ${peak:-none})"

# END: Command3 sits 32 pixels down the client area, which ends 55 pixels below its top.
xdotool mousemove --window "$window" 288 $((HEIGHT - 12)) click 1
for _ in $(seq 100); do
    kill -0 "$program" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$program" 2>/dev/null; then fail "END did not end the program"; fi
wait "$program" || fail "the program ended with status $?"
echo "program_x11_test: a master dropped, a text file refused and reported, About showed and"
echo "  played its chime (peak $peak), END ended the program"
