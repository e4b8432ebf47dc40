#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the chime the About box plays: resources/media/tada.wav, a plucked C major chord rolled
# upwards, 0.75 s, 8-bit unsigned mono PCM at 22050 Hz (the one format every player here takes).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$here/resources/media/tada.wav"
mkdir -p "$(dirname "$out")"
sox -n -r 22050 -b 8 -e unsigned-integer "$out" \
    synth 0.75 pluck C5 pluck E5 pluck G5 delay 0 0.08 0.16 remix - fade 0 0.75 0.4 norm -3
echo "wrote $out"
