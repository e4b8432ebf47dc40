#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The program's timings side by side with their yardsticks, in one run: start-up against a bare
# Qt Widgets window, the Change click to the first converted sound against tonvare-convert for a
# 1 MB and a 100 MB master, and the peak memory at v = -150 on the 100 MB master.
# Runs in the tests' environment (tools/test_env.sh): its own display and PulseAudio null sink.
#
# Usage: bench/app_bench.sh [BUILD_DIR]   (default: build; the build must be complete)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"

work="$(mktemp -d /tmp/tonvare-app-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT

# Masters: 8-bit mono 22050 Hz sine tones of 1 MB and 100 MB.
sox -n -r 22050 -b 8 -c 1 -e unsigned-integer "$work/master_1mb.wav" synth 45.35 sine 440 vol 0.8
sox -n -r 22050 -b 8 -c 1 -e unsigned-integer "$work/master_100mb.wav" synth 4535 sine 440 vol 0.8

# desktop.py, shared with the acceptance test.
export PYTHONPATH="$here/../tools/pylib${PYTHONPATH:+:$PYTHONPATH}"
"$here/../tools/test_env.sh" "$build" --run /usr/bin/python3 "$here/app_bench.py" "$build" \
    "$build/tests-bin/tonvare_drag_source" "$work/master_1mb.wav" "$work/master_100mb.wav"
