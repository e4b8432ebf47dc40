#!/usr/bin/env bash
# The program's timings side by side with their yardsticks, in one run: start-up against a bare
# Qt Widgets window, the Change click to the first converted sound against tonvare-convert for a
# 1 MB and a 100 MB master, and the peak memory at v = -150 on the 100 MB master.
# Starts its own display (Xvfb) and PulseAudio server with a null sink, and stops them at the end.
#
# Usage: bench/app_bench.sh [BUILD_DIR]   (default: build; the build must be complete)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"

work="$(mktemp -d /tmp/tonvare-app-bench.XXXXXX)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR="$work/runtime"
export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
export PULSE_STATE_PATH="$work/pulse-state"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
mkdir -p "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH"
cat > "$work/pulse.pa" <<PA
load-module module-native-protocol-unix socket=$PULSE_RUNTIME_PATH/native auth-anonymous=1
load-module module-null-sink sink_name=tonvare_bench rate=44100 channels=2
set-default-sink tonvare_bench
PA
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=false \
    -F "$work/pulse.pa" --log-target=file:"$work/pulse.log" 2>/dev/null &
pids+=($!)
export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
# An idle null sink renders in 2-second blocks unless a reader asks for low latency.
parec --device=tonvare_bench.monitor --latency-msec=10 --raw > /dev/null &
pids+=($!)
export TONVARE_TEST_SINK=tonvare_bench

# The server picks a free display number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n 1 "$work/display")"

# Masters: 8-bit mono 22050 Hz sine tones of 1 MB and 100 MB.
sox -n -r 22050 -b 8 -c 1 -e unsigned-integer "$work/master_1mb.wav" synth 45.35 sine 440 vol 0.8
sox -n -r 22050 -b 8 -c 1 -e unsigned-integer "$work/master_100mb.wav" synth 4535 sine 440 vol 0.8

/usr/bin/python3 "$here/app_bench.py" "$build" "$build/tests-bin/tonvare_drag_source" \
    "$work/master_1mb.wav" "$work/master_100mb.wav"
