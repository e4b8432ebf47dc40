#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Loading a 30-minute 16-bit stereo 44.1 kHz FLAC into the window against `sox FILE -n` decoding
# it, taking turns, with the window's longest event-loop stall (bench/load_bench.cpp).
#
# Usage: bench/load_bench.sh [BUILD_DIR [PAIRS]]   (default: build, 5 pairs)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
pairs="${2:-5}"

work="$(mktemp -d /tmp/tonvare-load-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT

# Two tones a fifth apart, one per channel, so that the encoder has real work.
sox -n -r 44100 -b 16 -c 2 "$work/master.flac" synth 1800 sine 440 sine 660 vol 0.5
ls -l "$work/master.flac"
"$build/bench-bin/load_bench" "$work/master.flac" "$pairs"
