#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The clean mode (--quality clean) measured, side by side in one run:
#  1. quality: bench-bin/clean_quality_bench, the alias of a 15 kHz sine an octave up and the
#     passband at v = -150, with a plain FFT, beside the tape rule (targets: alias at least 90 dB
#     down, passband within +-0.1 dB);
#  2. speed: tonvare-convert --quality clean against sox's nearest like-for-like command,
#     `speed F rate -v R` (sox's own libsoxr resampling, at its very high quality), on a generated
#     16-bit stereo 44100 Hz WAV of 30 minutes, at v = 50 and v = -150, everything in tmpfs
#     (/dev/shm) so that the disk plays no part. Targets: tonvare-convert no slower than sox (a ratio
#     sox / tonvare-convert of at least 1), peak memory under 48 MiB.
#
# usage: bench/clean_bench.sh [BUILD_DIR] [RUNS] [MINUTES]
#   BUILD_DIR  the build folder holding bin/tonvare-convert and bench-bin/clean_quality_bench
#              (default: build)
#   RUNS       runs of each command per v (default: 3)
#   MINUTES    length of the master (default: 30)
# The work files (about 1.6 GB at 30 minutes) go to a folder under /dev/shm, removed at the end.
# Needs sox and GNU time (/usr/bin/time).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
runs="${2:-3}"
minutes="${3:-30}"
converter="$build/bin/tonvare-convert"
quality="$build/bench-bin/clean_quality_bench"

[ -x "$converter" ] || { echo "clean_bench: no $converter; build the tonvare-convert target" >&2; exit 1; }
[ -x "$quality" ] || { echo "clean_bench: no $quality; build the clean_quality_bench target" >&2; exit 1; }
command -v sox >/dev/null || { echo "clean_bench: sox is not installed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "clean_bench: GNU time (/usr/bin/time) is not installed" >&2; exit 1; }

work="$(mktemp -d /dev/shm/tonvare-clean-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT

bench_name=clean_bench
# shellcheck source=bench/timing.sh
source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

echo "clean mode quality"
"$quality" "$work" || failed=1

# The master: two sweeps, one per channel, so that no two neighbouring frames are alike.
master="$work/master.wav"
sox -n -r 44100 -c 2 -b 16 "$master" synth "$((minutes * 60))" sine 200-2000 sine 300-900 vol 0.9

echo
echo "clean mode speed: 16-bit stereo 44100 Hz master of $minutes minutes in tmpfs, $runs runs each"
print_header

results=()
for v in 50 -150; do
    speed=$(awk -v v="$v" 'BEGIN { printf "%.10f", 2 ^ (v / 100) }')
    tonvare_times=() sox_times=() tonvare_peak=0 sox_peak=0
    # The commands take turns, so that both see the same load on the machine.
    for _ in $(seq "$runs"); do
        rm -f "$work/out.wav" "$work/sox.wav"
        time_once "$converter" --quiet --quality clean --pitch "$v" "$master" -o "$work/out.wav"
        tonvare_times+=("$run_us"); [ "$run_kib" -gt "$tonvare_peak" ] && tonvare_peak=$run_kib
        rm -f "$work/out.wav"
        time_once sox -D "$master" "$work/sox.wav" speed "$speed" rate -v 44100
        sox_times+=("$run_us"); [ "$run_kib" -gt "$sox_peak" ] && sox_peak=$run_kib
        rm -f "$work/sox.wav"
    done
    tonvare_s=$(median_seconds "${tonvare_times[@]}")
    sox_s=$(median_seconds "${sox_times[@]}")
    print_row "$v" "tonvare-convert" "$tonvare_s" "$tonvare_peak"
    print_row "$v" "sox" "$sox_s" "$sox_peak"
    results+=("$v $tonvare_s $sox_s $tonvare_peak")
done

echo
for row in "${results[@]}"; do
    read -r v t s kib <<<"$row"
    ratio=$(awk -v s="$s" -v t="$t" 'BEGIN { printf "%.2f", s / t }')
    echo "v = $v: sox / tonvare-convert --quality clean = ${ratio}x"
    check "tonvare-convert --quality clean no slower than sox at v = $v (${ratio}x)" "$s >= $t"
    check "tonvare-convert --quality clean peak memory under 48 MiB at v = $v ($((kib / 1024)) MiB)" "$kib < 48 * 1024"
done
exit $failed
