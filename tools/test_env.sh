#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Starts what the tests need, runs every test through ctest (or, with --run, the command given),
# and stops what it started.
#  - A private PulseAudio server with a null sink "tonvare_null" (its own runtime folder, so a
#    desktop's sound server is never touched), kept at low latency by a reader on the monitor:
#    an idle null sink renders in 2-second blocks otherwise.
#  - A virtual X display (Xvfb) for the end-to-end tests, given to them as TONVARE_TEST_DISPLAY.
set -euo pipefail

build="${1:?usage: test_env.sh BUILD_DIR [ctest arguments | --run COMMAND...]}"
shift

work="$(mktemp -d /tmp/tonvare-test.XXXXXX)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    if [ -n "${PULSE_SERVER:-}" ]; then pactl exit 2>/dev/null || true; fi
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
export PULSE_STATE_PATH="$work/pulse-state"
export HOME="${HOME:-$work}"
mkdir -p "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH"

cat > "$work/pulse.pa" <<PA
load-module module-native-protocol-unix socket=$PULSE_RUNTIME_PATH/native auth-anonymous=1
load-module module-null-sink sink_name=tonvare_null rate=44100 channels=2
set-default-sink tonvare_null
set-default-source tonvare_null.monitor
PA
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit=no --use-pid-file=no \
    --system=false -F "$work/pulse.pa" --log-target=file:"$work/pulse.log" 2>/dev/null &
pids+=($!)
export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
for _ in $(seq 100); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
done
pactl info >/dev/null 2>&1 || { echo "test_env: PulseAudio did not start" >&2; cat "$work/pulse.log" >&2; exit 1; }

parec --device=tonvare_null.monitor --latency-msec=10 --raw > /dev/null &
pids+=($!)
latency_ok=0
for _ in $(seq 100); do
    usec=$(pactl list sinks | sed -n 's/^\s*Latency: \([0-9]*\) usec.*/\1/p' | head -n 1)
    if [ -n "$usec" ] && [ "$usec" -lt 50000 ]; then latency_ok=1; break; fi
    sleep 0.1
done
[ "$latency_ok" = 1 ] || echo "test_env: warning: null sink latency still ${usec:-unknown} usec" >&2
export TONVARE_TEST_SINK=tonvare_null

# -noreset: a server that resets when its last client leaves refuses the next test's connection
# for a moment.
# The server picks a display number no other server uses and writes it to fd 3 once it accepts
# connections: a number chosen here could be taken by a test run next door.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || { echo "test_env: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export TONVARE_TEST_DISPLAY=":$(head -n 1 "$work/display")"
# Clients must be able to connect before the tests start.
for _ in $(seq 100); do
    xdpyinfo -display "$TONVARE_TEST_DISPLAY" >/dev/null 2>&1 && break
    sleep 0.1
done
xdpyinfo -display "$TONVARE_TEST_DISPLAY" >/dev/null 2>&1 \
    || { echo "test_env: cannot connect to Xvfb on $TONVARE_TEST_DISPLAY" >&2; exit 1; }

if [ "${1:-}" = --run ]; then
    shift
    DISPLAY="$TONVARE_TEST_DISPLAY" "$@"
else
    cd "$build"
    ctest --output-on-failure --timeout 600 "$@"
fi
