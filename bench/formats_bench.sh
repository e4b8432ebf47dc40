#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times tonvare-convert on a master in a format other than 8-bit mono against the fastest sox
# command for the same job, side by side in one run: a generated 16-bit stereo 44100 Hz WAV of 30
# minutes, at v = 50 and v = -150. Prints wall-time medians, ratios and peak memory, and whether
# the targets are met: tonvare-convert at least 4x faster than sox at both v, peak memory under
# 48 MiB. tonvare-convert flushes its result to disk before renaming it into place; sox does not.
# So a third command takes turns with them, for the disk's share: dd writing the same number of
# bytes and flushing them at the end (conv=fsync). tonvare-convert starts the disk writes while it
# converts, so it may beat that time, but the time shows how fast the disk takes the bytes in on
# this run.
#
# usage: bench/formats_bench.sh [BUILD_DIR] [RUNS] [MINUTES]
#   BUILD_DIR  the build folder holding bin/tonvare-convert (default: build)
#   RUNS       runs of each command per v (default: 3)
#   MINUTES    length of the master (default: 30)
# The work files (about 2.2 GB at 30 minutes) go to a folder under ${TMPDIR:-/tmp}, removed at
# the end. Needs sox and GNU time (/usr/bin/time).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
runs="${2:-3}"
minutes="${3:-30}"
converter="$build/bin/tonvare-convert"

[ -x "$converter" ] || { echo "formats_bench: no $converter; build the tonvare-convert target" >&2; exit 1; }
command -v sox >/dev/null || { echo "formats_bench: sox is not installed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "formats_bench: GNU time (/usr/bin/time) is not installed" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tonvare-formats-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The master: two sweeps, one per channel, so that no two neighbouring frames are alike.
master="$work/master.wav"
sox -n -r 44100 -c 2 -b 16 "$master" synth "$((minutes * 60))" sine 200-2000 sine 300-900 vol 0.9

bench_name=formats_bench
# shellcheck source=bench/timing.sh
source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

echo "tonvare-convert formats benchmark: 16-bit stereo 44100 Hz master of $minutes minutes, $runs runs each"
print_header

results=()
for v in 50 -150; do
    factor=$(awk -v v="$v" 'BEGIN { printf "%.10f", 2 ^ (v / 100) }')
    tonvare_times=() sox_times=() dd_times=() tonvare_peak=0 sox_peak=0 dd_peak=0
    # The commands take turns, so that all see the same load on the machine.
    for _ in $(seq "$runs"); do
        rm -f "$work/out.wav" "$work/sox.wav" "$work/dd.raw"
        time_once "$converter" --quiet --pitch "$v" "$master" -o "$work/out.wav"
        tonvare_times+=("$run_us"); [ "$run_kib" -gt "$tonvare_peak" ] && tonvare_peak=$run_kib
        time_once sox -D "$master" "$work/sox.wav" speed "$factor" rate -q 44100
        sox_times+=("$run_us"); [ "$run_kib" -gt "$sox_peak" ] && sox_peak=$run_kib
        # The same bytes in 1 MiB pieces, rounded up.
        time_once dd if=/dev/zero of="$work/dd.raw" bs=1M \
            count=$(( ($(stat -c %s "$work/out.wav") + 1048575) / 1048576 )) conv=fsync
        dd_times+=("$run_us"); [ "$run_kib" -gt "$dd_peak" ] && dd_peak=$run_kib
    done
    [ "$(stat -c %s "$work/out.wav")" -eq "$(stat -c %s "$work/sox.wav")" ] \
        || echo "  note: the two outputs differ in size at v = $v"
    rm -f "$work/out.wav" "$work/sox.wav" "$work/dd.raw"
    tonvare_s=$(median_seconds "${tonvare_times[@]}")
    sox_s=$(median_seconds "${sox_times[@]}")
    dd_s=$(median_seconds "${dd_times[@]}")
    for row in "tonvare-convert $tonvare_s $tonvare_peak" "sox $sox_s $sox_peak" \
        "dd+fsync $dd_s $dd_peak"; do
        read -r name s kib <<<"$row"
        print_row "$v" "$name" "$s" "$kib"
    done
    results+=("$v $tonvare_s $sox_s $tonvare_peak $dd_s")
done

echo
for row in "${results[@]}"; do
    read -r v t s kib d <<<"$row"
    ratio=$(awk -v s="$s" -v t="$t" 'BEGIN { printf "%.1f", s / t }')
    echo "v = $v: sox / tonvare-convert = ${ratio}x"
    echo "  tonvare-convert / dd+fsync of its bytes = $(awk -v t="$t" -v d="$d" 'BEGIN { printf "%.2f", t / d }')x;" \
        "sox / dd+fsync = $(awk -v s="$s" -v d="$d" 'BEGIN { printf "%.1f", s / d }')x"
    check "tonvare-convert at least 4x faster than sox at v = $v (${ratio}x)" "$s >= 4 * $t"
    check "tonvare-convert peak memory under 48 MiB at v = $v ($((kib / 1024)) MiB)" "$kib < 48 * 1024"
done
exit $failed
