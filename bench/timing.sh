# SPDX-License-Identifier: GPL-3.0-or-later
# Timing and reporting helpers shared by the benchmark scripts, and the 8-bit master they convert;
# source it after setting `bench_name` (for messages) and `work` (a scratch folder).

# Four little-endian bytes of $1 as printf escapes.
le32() {
    printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) \
        $((($1 >> 16) & 255)) $((($1 >> 24) & 255))
}

# Writes to $1 an 8-bit mono 22050 Hz master of $2 samples (a multiple of 1,000,000): a canonical
# 44-byte header, then a 1,000,000-sample sweep from sox repeated.
write_eight_bit_master() {
    local master="$1" samples="$2"
    sox -D -r 22050 -c 1 -n -t u8 -r 22050 -c 1 "$work/sweep.raw" synth 1000000s sine 200-2000 vol 0.9
    {
        printf %b "RIFF$(le32 $((36 + samples)))WAVEfmt "
        printf %b "$(le32 16)\\x01\\x00\\x01\\x00$(le32 22050)$(le32 22050)\\x01\\x00\\x08\\x00"
        printf %b "data$(le32 "$samples")"
        for _ in $(seq $((samples / 1000000))); do cat "$work/sweep.raw"; done
    } > "$master"
    rm "$work/sweep.raw"
}

# Runs "$@" once; sets run_us to its wall time in microseconds and run_kib to its peak resident
# memory in KiB.
time_once() {
    local start end
    start=$(date +%s%N)
    if ! /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt"; then
        echo "$bench_name: failed: $*" >&2
        cat "$work/stderr.txt" >&2
        exit 1
    fi
    end=$(date +%s%N)
    run_us=$(( (end - start) / 1000 ))
    run_kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
}

# Median of the numbers on stdin.
median() {
    sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The median of microsecond times given as arguments, in seconds with three decimals.
median_seconds() {
    printf '%s\n' "$@" | median | awk '{ printf "%.3f", $1 / 1e6 }'
}

# The machine the figures come from, and the head of the results table.
print_header() {
    echo "machine: $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1), load $(cut -d' ' -f1-3 /proc/loadavg)"
    printf '\n%-6s %-16s %10s %12s\n' "v" "command" "median s" "peak MiB"
}

# One row of the results table: v, command, median seconds, peak KiB.
print_row() {
    printf '%-6s %-16s %10s %12.1f\n' "$1" "$2" "$3" "$(awk -v k="$4" 'BEGIN { print k / 1024 }')"
}

# Says whether a target is met; any missed one sets `failed` to 1, for the script's exit status.
failed=0
check() { # description, condition (awk expression)
    if awk "BEGIN { exit !($2) }"; then echo "  met:    $1"; else echo "  MISSED: $1"; failed=1; fi
}
