# Timing helpers shared by the benchmark scripts; source it after setting `bench_name` (for
# messages) and `work` (a scratch folder).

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
