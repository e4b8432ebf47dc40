#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times two builds of tonvare-convert side by side in one run, with runs of the two alternating so
# that the load of a shared machine falls on both alike, on an 8-bit mono 22050 Hz master of
# 100,000,000 samples and a 30-minute 16-bit stereo 44.1 kHz master, at v = 50 and v = -150:
#   onto disk (a folder under ${TMPDIR:-/tmp}), against dd writing and flushing as many bytes
#   (conv=fsync); target: the new build within 1.25x of dd, and within 5 % of the old one;
#   into tmpfs (/dev/shm), against sox's fastest command for the same job; target: at least 4x
#   faster than sox.
# Prints wall-time medians and ratios, and the machine's load.
#
# usage: bench/pipeline_bench.sh OLD_BUILD_DIR NEW_BUILD_DIR [RUNS]
#   *_BUILD_DIR  build folders holding bin/tonvare-convert (the old one built from another commit)
#   RUNS         runs of each command (default: 3)
# Needs sox, dd and about 2.5 GB free on disk and in /dev/shm.
set -euo pipefail

old="$1/bin/tonvare-convert"
new="$2/bin/tonvare-convert"
runs="${3:-3}"
for converter in "$old" "$new"; do
    [ -x "$converter" ] || { echo "pipeline_bench: no $converter" >&2; exit 1; }
done
command -v sox >/dev/null || { echo "pipeline_bench: sox is not installed" >&2; exit 1; }

disk="$(mktemp -d "${TMPDIR:-/tmp}/tonvare-pipeline.XXXXXX")"
shm="$(mktemp -d /dev/shm/tonvare-pipeline.XXXXXX)"
trap 'rm -rf "$disk" "$shm"' EXIT
work="$disk"
bench_name=pipeline_bench
# shellcheck source=bench/timing.sh
source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

# The 8-bit master: a canonical header, then a 1,000,000-sample sweep repeated 100 times.
samples=100000000
write_eight_bit_master "$disk/eight.wav" "$samples"
# The 16-bit stereo master: 30 minutes of two sweeps.
sox -D -n -r 44100 -b 16 -c 2 "$disk/stereo.wav" synth 1800 sine 200-2000 sine 300-3000 vol 0.9
cp "$disk/eight.wav" "$disk/stereo.wav" "$shm/"

# Median wall time in seconds of $runs runs of each command given (as one string each), the runs
# of the commands alternating; removes "$out" before each run. Sets medians[i].
alternate() {
    local out="$1"; shift
    local -a all=()
    local i r
    for ((i = 0; i < $#; ++i)); do all[i]=""; done
    for ((r = 0; r < runs; ++r)); do
        i=0
        for command in "$@"; do
            rm -f "$out"
            # shellcheck disable=SC2086
            time_once $command
            all[i]="${all[i]} $run_us"
            i=$((i + 1))
        done
    done
    rm -f "$out"
    medians=()
    for ((i = 0; i < $#; ++i)); do
        # shellcheck disable=SC2086
        medians[i]=$(median_seconds ${all[i]})
    done
}

echo "pipeline benchmark: old $old, new $new, $runs alternating runs each"
echo "machine: $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1), load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%-8s %-6s %-6s %9s %9s %9s %9s  %s\n' master v place old_s new_s other_s new/old "new vs other"
for master in eight stereo; do
    rate=$([ "$master" = eight ] && echo 22050 || echo 44100)
    for v in 50 -150; do
        factor=$(awk -v v="$v" 'BEGIN { printf "%.10f", 2 ^ (v / 100) }')
        # Onto disk, against dd writing and flushing the output's bytes.
        "$new" --quiet --pitch "$v" "$disk/$master.wav" -o "$disk/out.wav"
        pieces=$(( ($(stat -c %s "$disk/out.wav") + 65535) / 65536 ))
        alternate "$disk/out.wav" \
            "$old --quiet --pitch $v $disk/$master.wav -o $disk/out.wav" \
            "$new --quiet --pitch $v $disk/$master.wav -o $disk/out.wav" \
            "dd if=/dev/zero of=$disk/out.wav bs=64K count=$pieces conv=fsync"
        printf '%-8s %-6s %-6s %9s %9s %9s %9s  %s\n' "$master" "$v" disk "${medians[0]}" \
            "${medians[1]}" "${medians[2]}" \
            "$(awk -v a="${medians[1]}" -v b="${medians[0]}" 'BEGIN { printf "%.3f", a / b }')" \
            "$(awk -v a="${medians[1]}" -v b="${medians[2]}" 'BEGIN { printf "%.2fx dd+fsync", a / b }')"
        # Into tmpfs, against sox.
        alternate "$shm/out.wav" \
            "$old --quiet --pitch $v $shm/$master.wav -o $shm/out.wav" \
            "$new --quiet --pitch $v $shm/$master.wav -o $shm/out.wav" \
            "sox -D $shm/$master.wav $shm/out.wav speed $factor rate -q $rate"
        printf '%-8s %-6s %-6s %9s %9s %9s %9s  %s\n' "$master" "$v" shm "${medians[0]}" \
            "${medians[1]}" "${medians[2]}" \
            "$(awk -v a="${medians[1]}" -v b="${medians[0]}" 'BEGIN { printf "%.3f", a / b }')" \
            "$(awk -v a="${medians[2]}" -v b="${medians[1]}" 'BEGIN { printf "sox %.1fx slower", a / b }')"
    done
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
