#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The keep-length mode (--keep-length) measured, side by side in one run:
#  1. quality: bench-bin/keep_length_quality_bench, pitch, length, level, formants and onsets for
#     both of Rubber Band's engines (targets in its opening comment);
#  2. speed: tonvare-convert --keep-length against the library's own command with the same engine
#     and options (`rubberband -3 -R --pitch-hq --centre-focus`: R3, real-time mode, the
#     high-quality pitch option, channels together), against that command in its default offline
#     mode (`rubberband -3 --centre-focus`, which reads the master twice), and against sox's
#     `pitch` effect, on a generated 16-bit stereo 44100 Hz WAV of 30 minutes, at +700 and -700
#     cents, everything in tmpfs (/dev/shm) so that the disk plays no part. Targets: tonvare-convert
#     no slower than the same rubberband command (a ratio rubberband / tonvare-convert of at least
#     1), and its peak memory under 64 MiB.
#
# usage: bench/keep_length_bench.sh [BUILD_DIR] [RUNS] [MINUTES]
#   BUILD_DIR  the build folder holding bin/tonvare-convert and
#              bench-bin/keep_length_quality_bench (default: build)
#   RUNS       runs of each command per shift (default: 1: a run of 30 minutes takes minutes)
#   MINUTES    length of the master (default: 30)
# The work files (about 1.6 GB at 30 minutes) go to a folder under /dev/shm, removed at the end.
# Needs sox, rubberband (package rubberband-cli) and GNU time (/usr/bin/time).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
runs="${2:-1}"
minutes="${3:-30}"
converter="$build/bin/tonvare-convert"
quality="$build/bench-bin/keep_length_quality_bench"

[ -x "$converter" ] || { echo "keep_length_bench: no $converter; build the tonvare-convert target" >&2; exit 1; }
[ -x "$quality" ] || { echo "keep_length_bench: no $quality; build the keep_length_quality_bench target" >&2; exit 1; }
command -v sox >/dev/null || { echo "keep_length_bench: sox is not installed" >&2; exit 1; }
command -v rubberband >/dev/null || { echo "keep_length_bench: rubberband (rubberband-cli) is not installed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "keep_length_bench: GNU time (/usr/bin/time) is not installed" >&2; exit 1; }

work="$(mktemp -d /dev/shm/tonvare-keep-length-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT

bench_name=keep_length_bench
# shellcheck source=bench/timing.sh
source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

echo "keep-length mode quality"
"$quality" || failed=1

# The master: plucked notes and a sweep, so that there are both onsets and steady tones.
master="$work/master.wav"
sox -n -r 44100 -c 2 -b 16 "$master" synth "$((minutes * 60))" pluck 220 sine 300-900 tremolo 2 vol 0.9

echo
echo "keep-length speed: 16-bit stereo 44100 Hz master of $minutes minutes in tmpfs, $runs run(s) each"
print_header

results=()
for cents in 700 -700; do
    semitones=$(awk -v c="$cents" 'BEGIN { printf "%.2f", c / 100 }')
    names=(tonvare-convert rubberband-rt rubberband-offline sox-pitch)
    commands=(
        "$converter --quiet --keep-length --cents $cents $master -o $work/out.wav"
        "rubberband -q -3 -R --pitch-hq --centre-focus -p $semitones $master $work/out.wav"
        "rubberband -q -3 --centre-focus -p $semitones $master $work/out.wav"
        "sox -D $master $work/out.wav pitch $cents"
    )
    declare -A times=() peaks=()
    # The commands take turns, so that all see the same load on the machine.
    for _ in $(seq "$runs"); do
        for k in "${!names[@]}"; do
            rm -f "$work/out.wav"
            # shellcheck disable=SC2086
            time_once ${commands[$k]}
            times[$k]="${times[$k]:-} $run_us"
            [ "$run_kib" -gt "${peaks[$k]:-0}" ] && peaks[$k]=$run_kib
        done
    done
    row="$cents"
    for k in "${!names[@]}"; do
        # shellcheck disable=SC2086
        seconds=$(median_seconds ${times[$k]})
        print_row "$cents" "${names[$k]}" "$seconds" "${peaks[$k]}"
        row="$row $seconds ${peaks[$k]}"
    done
    results+=("$row")
    unset times peaks
done

echo
for row in "${results[@]}"; do
    read -r cents t tkib r _ o _ s _ <<<"$row"
    echo "$cents ct: rubberband -R / tonvare-convert = $(awk -v r="$r" -v t="$t" 'BEGIN { printf "%.2f", r / t }')x;" \
        "rubberband offline / tonvare-convert = $(awk -v o="$o" -v t="$t" 'BEGIN { printf "%.2f", o / t }')x;" \
        "sox pitch / tonvare-convert = $(awk -v s="$s" -v t="$t" 'BEGIN { printf "%.2f", s / t }')x"
    check "tonvare-convert --keep-length no slower than rubberband -3 -R at $cents ct" "$r >= $t"
    check "tonvare-convert --keep-length peak memory under 64 MiB at $cents ct ($((tkib / 1024)) MiB)" "$tkib < 64 * 1024"
done
exit $failed
