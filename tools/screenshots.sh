#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Takes screenshots of the program under a virtual X display (Xvfb, no window manager, so no
# title bars): the main window as it first shows, the main window after five page clicks on the
# pitch slider, and the About box. Writes main.png, main_pitch50.png and about.png to OUT_DIR,
# by default docs/screenshots, where the README shows them. The program runs from a copy in a
# scratch folder, so its work folder lands there.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:?usage: screenshots.sh BUILD_DIR [OUT_DIR]}"
out="${2:-$here/docs/screenshots}"
build="$(cd "$build" && pwd)"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

work="$(mktemp -d /tmp/tonvare-shots.XXXXXX)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/program" "$work/home"
mkdir -m 700 "$work/runtime"
cp "$build/bin/tonvare" "$work/program/"
cp -r "$build/bin/media" "$work/program/"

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

# The server picks a display number no other server uses and writes it to fd 3 once it accepts
# connections, as in tools/test_env.sh. 96 dots per inch: one pixel is 15 twips.
Xvfb -displayfd 3 -screen 0 800x600x24 -dpi 96 -nolisten tcp -noreset 3>"$work/display" \
    >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 100 test -s "$work/display" \
    || { echo "screenshots: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
display=":$(head -n 1 "$work/display")"
wait_for 100 xdpyinfo -display "$display" >/dev/null 2>&1 \
    || { echo "screenshots: cannot connect to Xvfb on $display" >&2; exit 1; }
export DISPLAY="$display"

HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=xcb \
    "$work/program/tonvare" >"$work/tonvare.log" 2>&1 &
pids+=($!)

window=""
for _ in $(seq 100); do
    window="$(xdotool search --onlyvisible --name '^Tonvare$' 2>/dev/null | head -n 1 || true)"
    [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || { echo "screenshots: the main window did not show" >&2; cat "$work/tonvare.log" >&2; exit 1; }
sleep 0.5

eval "$(xdotool getwindowgeometry --shell "$window")"
import -display "$display" -window "$window" "$out/main.png"

# The slider's page area right of the thumb: pitchc spans x 4..157 and y 36..48 of the controls'
# area, which starts under the menu bar (16 pixels high here), so its middle is at y 58.
for _ in 1 2 3 4 5; do
    xdotool mousemove --window "$window" 130 58 click 1
    sleep 0.2
done
sleep 0.3
import -display "$display" -window "$window" "$out/main_pitch50.png"
# compare prints how many pixels differ (and exits 1 when any do).
changed="$(compare -metric AE "$out/main.png" "$out/main_pitch50.png" null: 2>&1 || true)"
[ "$changed" != 0 ] || { echo "screenshots: the clicks did not move the slider" >&2; exit 1; }

# About is the last item of the menu bar; it is found by its text in a shot of the bar.
about_x="$(convert "$out/main.png" -crop "${WIDTH}x18+0+0" +repage -colorspace gray \
    -threshold 50% -negate -format '%@' info: | sed 's/^\([0-9]*\)x[0-9]*+\([0-9]*\)+.*/\1 \2/' \
    | awk '{ print $1 + $2 - 12 }')"
xdotool mousemove --window "$window" "$about_x" 9 click 1
# The About box is the program's window of 324 x 204 pixels; it closes by itself.
about_box_shown() {
    local id
    for id in $(xdotool search --onlyvisible --class tonvare 2>/dev/null); do
        xdotool getwindowgeometry "$id" 2>/dev/null | grep -q 'Geometry: 324x204' && return 0
    done
    return 1
}
about_box_gone() { ! about_box_shown; }
wait_for 50 about_box_shown || { echo "screenshots: the About box did not show" >&2; exit 1; }
# Its picture is drawn right after it maps.
sleep 0.5
import -display "$display" -window root -crop "324x204+$((X + WIDTH / 2 - 162))+$((Y + HEIGHT / 2 - 102))" \
    +repage "$out/about.png"
wait_for 100 about_box_gone || echo "screenshots: warning: the About box stayed" >&2

echo "screenshots: wrote $out/main.png $out/main_pitch50.png $out/about.png"
