#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times tonvare-convert against cp of the master and the fastest sox command that does the same
# job, on a generated 8-bit mono 22050 Hz master of 100,000,000 samples, at v = 50 and v = -150.
# Prints wall-time medians, ratios and peak memory, and whether the targets are met:
#   tonvare-convert at least 4x faster than sox at both v, within 3x of cp at v = 50,
#   within 1.25x of dd writing and flushing the same number of bytes (conv=fsync) at v = -150,
#   peak memory under 32 MiB.
#
# usage: bench/convert_bench.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR  the build folder holding bin/tonvare-convert (default: build)
#   RUNS       runs of each command per v (default: 5)
# The work files (about 700 MB at most) go to a folder under ${TMPDIR:-/tmp}, removed at the end.
# Needs sox and GNU time (/usr/bin/time).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
runs="${2:-5}"
converter="$build/bin/tonvare-convert"
sample_count=100000000

[ -x "$converter" ] || { echo "convert_bench: no $converter; build the tonvare-convert target" >&2; exit 1; }
command -v sox >/dev/null || { echo "convert_bench: sox is not installed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "convert_bench: GNU time (/usr/bin/time) is not installed" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tonvare-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

bench_name=convert_bench
# shellcheck source=bench/timing.sh
source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

# The master: a canonical 44-byte header, then a 1,000,000-sample sweep from sox repeated 100 times.
master="$work/master.wav"
write_eight_bit_master "$master" "$sample_count"
[ "$(stat -c %s "$master")" -eq $((44 + sample_count)) ] || { echo "convert_bench: master has the wrong size" >&2; exit 1; }

# Runs a command $runs times (removing its output before each run); sets med_s and peak_kib.
measure() {
    local output="$1"; shift
    local times=() peaks=()
    for _ in $(seq "$runs"); do
        rm -f "$output"
        time_once "$@"
        times+=("$run_us"); peaks+=("$run_kib")
    done
    rm -f "$output"
    med_s=$(median_seconds "${times[@]}")
    peak_kib=$(printf '%s\n' "${peaks[@]}" | sort -n | tail -n 1)
}

echo "tonvare-convert benchmark: master of $sample_count samples (8-bit mono 22050 Hz), $runs runs each"
print_header

results=()
for v in 50 -150; do
    factor=$(awk -v v="$v" 'BEGIN { printf "%.10f", 2 ^ (v / 100) }')
    measure "$work/out.wav" "$converter" --quiet --pitch "$v" "$master" -o "$work/out.wav"
    tonvare_s=$med_s; tonvare_kib=$peak_kib
    measure "$work/copy.wav" cp "$master" "$work/copy.wav"
    cp_s=$med_s; cp_kib=$peak_kib
    measure "$work/sox.wav" sox -D --buffer 131072 "$master" "$work/sox.wav" speed "$factor" rate -q 22050
    sox_s=$med_s; sox_kib=$peak_kib
    # As many bytes as the converter's output, rounded up to whole 64 KiB pieces, flushed as the
    # converter flushes its result.
    "$converter" --quiet --pitch "$v" "$master" -o "$work/out.wav"
    pieces=$(( ($(stat -c %s "$work/out.wav") + 65535) / 65536 ))
    rm -f "$work/out.wav"
    measure "$work/dd.raw" dd if=/dev/zero of="$work/dd.raw" bs=64K count="$pieces" conv=fsync
    dd_s=$med_s; dd_kib=$peak_kib
    for row in "tonvare-convert $tonvare_s $tonvare_kib" "cp $cp_s $cp_kib" "sox $sox_s $sox_kib" \
        "dd+fsync $dd_s $dd_kib"; do
        read -r name s kib <<<"$row"
        print_row "$v" "$name" "$s" "$kib"
    done
    results+=("$v $tonvare_s $cp_s $sox_s $tonvare_kib $dd_s")
done

echo
for row in "${results[@]}"; do
    read -r v t c s kib d <<<"$row"
    sox_ratio=$(awk -v s="$s" -v t="$t" 'BEGIN { printf "%.1f", s / t }')
    cp_ratio=$(awk -v c="$c" -v t="$t" 'BEGIN { printf "%.1f", t / c }')
    echo "v = $v: sox / tonvare-convert = ${sox_ratio}x, tonvare-convert / cp = ${cp_ratio}x"
    check "tonvare-convert at least 4x faster than sox at v = $v (${sox_ratio}x)" "$s >= 4 * $t"
    if [ "$v" = 50 ]; then
        check "tonvare-convert within 3x of cp at v = $v (${cp_ratio}x)" "$t <= 3 * $c"
    else
        dd_ratio=$(awk -v d="$d" -v t="$t" 'BEGIN { printf "%.2f", t / d }')
        check "tonvare-convert within 1.25x of dd+fsync at v = $v (${dd_ratio}x)" "$t <= 1.25 * $d"
    fi
    check "tonvare-convert peak memory under 32 MiB at v = $v ($((kib / 1024)) MiB)" "$kib < 32 * 1024"
done
exit $failed
