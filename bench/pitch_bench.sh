#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The pitch detection benchmark: accuracy against the sound itself, consistency under shifts,
# tuning, and speed, beside aubiopitch, in one run.
#
# The set: bench/pitch_bench_set.py writes the melodic instrument samples of General MIDI
# SoundFonts that Debian packages (timgm6mb-soundfont, fluid-soundfont-gm), labelled by their
# sample headers and instrument zones, the noise-like samples of their drum kits, and synthetic
# tones and unpitched sounds (noise, a drum hit, bells, silence). Labels are no oracle until
# checked: bench/pitch_bench_reference.py, an estimator written for the benchmark (one long
# zero-padded spectrum of the steady part, harmonic peak fitting), measures every sample and keeps
# as "verified" only those whose pitch it is sure of. The labels that disagree with the sound are
# counted; the score against the raw labels is printed as information.
#
# Targets (bench/pitch_bench_score.py): on the verified samples at least 99 % within 10 cents of
# the sound, 97 % within 5 cents, at most 0.5 % octave errors; no note on the unpitched ones.
# Each verified sample moved by +37, -23, +150 and -280 cents with the tape rule
# (`tonvare-convert --cents`): at least 99 % of the detected changes within 2 cents of the change,
# no octave jump, no pitch/no-pitch flip (copies moved out of the 25-4500 Hz range looked for are
# left out). Each verified sample tuned with `--to-nearest-note` and measured again by the
# reference: at least 99 % within 5 cents of a note and 97 % within 3 cents.
#
# Speed: the detection of a 10-second 44100 Hz stereo master (bench-bin/pitch_detect_bench, the
# median of 21 runs, in wall time and in processor time) at most 50 ms; `tonvare-convert --detect`
# over 1,000 one-second files at least 5x faster than aubiopitch run once per file (medians of
# RUNS runs of each, taking turns).
#
# usage: bench/pitch_bench.sh [BUILD_DIR] [RUNS] [SOUNDFONT...]
#   BUILD_DIR  the build folder (default: build), with bin/tonvare-convert and
#              bench-bin/pitch_detect_bench built
#   RUNS       runs of each speed command (default: 3)
#   SOUNDFONT  SoundFont 2 files (default: /usr/share/sounds/sf2/TimGM6mb.sf2 and
#              /usr/share/sounds/sf2/FluidR3_GM.sf2)
# The set and the files (about 1 GB) go to a folder under ${TMPDIR:-/tmp}, removed at the end;
# PITCH_BENCH_KEEP=1 keeps it and prints where. Needs python3 with numpy (python3-numpy), sox,
# aubio-tools, timgm6mb-soundfont and fluid-soundfont-gm.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
runs="${2:-3}"
soundfonts=("${@:3}")
[ ${#soundfonts[@]} -gt 0 ] || soundfonts=(/usr/share/sounds/sf2/TimGM6mb.sf2 /usr/share/sounds/sf2/FluidR3_GM.sf2)
converter="$build/bin/tonvare-convert"
detect_bench="$build/bench-bin/pitch_detect_bench"
bench_name=pitch_bench
# Debian's python3, where python3-numpy is installed, whatever else is first on the PATH.
python=/usr/bin/python3

for tool in "$converter" "$detect_bench"; do
    [ -x "$tool" ] || { echo "$bench_name: no $tool; build tonvare-convert and pitch_detect_bench" >&2; exit 1; }
done
for tool in aubiopitch sox "$python"; do
    command -v "$tool" >/dev/null || { echo "$bench_name: $tool is not installed" >&2; exit 1; }
done
"$python" -c 'import numpy' 2>/dev/null || { echo "$bench_name: numpy is not installed (python3-numpy)" >&2; exit 1; }
for soundfont in "${soundfonts[@]}"; do
    [ -f "$soundfont" ] || { echo "$bench_name: no SoundFont $soundfont" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/tonvare-pitch-bench.XXXXXX")"
if [ "${PITCH_BENCH_KEEP:-0}" = 1 ]; then
    trap 'echo "$bench_name: kept $work"' EXIT
else
    trap 'rm -rf "$work"' EXIT
fi
# shellcheck source=bench/timing.sh
source "$here/bench/timing.sh"

echo "machine: $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "set: ${soundfonts[*]}"
set_folder="$work/set"
"$python" "$here/bench/pitch_bench_set.py" "$set_folder" "${soundfonts[@]}"
cd "$set_folder"
mapfile -t files < <(cut -f1 labels.tsv)

# The reference's measure of every file, and the verified pitched samples.
"$python" "$here/bench/pitch_bench_reference.py" "${files[@]}" >reference.tsv
mapfile -t verified < <(awk -F'\t' 'NR == FNR { pitched[$1] = $2 == "pitched"; next }
    FNR > 1 && $4 == 1 && pitched[$1] { print $1 }' labels.tsv reference.tsv)

# Ours: Hz is the second column, "-" for no clear pitch.
"$converter" --detect "${files[@]}" | cut -f1,2 >tonvare.tsv

# aubiopitch: the median of its frames that found a pitch (0 is its "none"), per file.
aubio_median() { # method
    local file
    for file in "${files[@]}"; do
        printf '%s\t%s\n' "$file" "$(aubiopitch -p "$1" -i "$file" 2>/dev/null \
            | awk '$2 > 0 { print $2 }' | median)"
    done
}
aubio_median default >aubio_default.tsv
aubio_median yin >aubio_yin.tsv

# The verified samples moved by the tape rule, and detected again.
for shift in 37 -23 150 -280; do
    mkdir "shift$shift"
    "$converter" --quiet --cents "$shift" -d "shift$shift" "${verified[@]}"
    (cd "shift$shift" && "$converter" --detect ./*.wav | cut -f1,2 | sed 's|^\./[^_]*_||') >"shift_$shift.tsv"
done

# The verified samples tuned to their nearest note, and measured again by the reference. One
# that has no clear pitch is skipped with a line on stderr.
mkdir tuned
"$converter" --quiet --to-nearest-note -d tuned "${verified[@]}" 2>tuned.err || true
"$python" "$here/bench/pitch_bench_reference.py" tuned/*.wav >tuned.tsv

echo
set +e
"$python" "$here/bench/pitch_bench_score.py" . ${PITCH_BENCH_LIST:+--list} | tee score.txt
accuracy_status=${PIPESTATUS[0]}
set -e
[ "$accuracy_status" -eq 0 ] || failed=1

# Speed: a 10-second stereo master.
sox -n -r 44100 -c 2 -b 16 "$work/ten.wav" synth 10 pluck A3 pluck E4
mapfile -t detect_times < <("$detect_bench" "$work/ten.wav" 21)
printf '%s\n' "${detect_times[@]}"
file_ms=$(printf '%s\n' "${detect_times[@]}" | sed -n 's/^file_ms //p')
file_cpu_ms=$(printf '%s\n' "${detect_times[@]}" | sed -n 's/^file_cpu_ms //p')

# Speed: 1,000 one-second files, 20 different ones copied 50 times each.
mkdir "$work/many"
notes=(A2 C3 E3 G3 A3 C4 E4 G4 A4 C5 E5 G5 A5 B2 D3 F3 B3 D4 F4 B4)
for n in "${!notes[@]}"; do
    sox -n -r 44100 -c 1 -b 16 "$work/many/tone$n.wav" synth 1 pluck "${notes[$n]}"
done
for n in "${!notes[@]}"; do
    for copy in $(seq 1 49); do cp "$work/many/tone$n.wav" "$work/many/tone$n-$copy.wav"; done
done
mapfile -t many < <(ls "$work"/many/*.wav)
aubio_each() {
    local file
    for file in "${many[@]}"; do aubiopitch -i "$file" >/dev/null 2>&1; done
}
ours_us=()
aubio_us=()
for _ in $(seq 1 "$runs"); do
    time_once "$converter" --detect "${many[@]}"
    ours_us+=("$run_us")
    start=$(date +%s%N)
    aubio_each
    aubio_us+=($(( ($(date +%s%N) - start) / 1000 )))
done
ours_s=$(median_seconds "${ours_us[@]}")
aubio_s=$(median_seconds "${aubio_us[@]}")
echo
printf '%-40s %10s\n' "${#many[@]} one-second files" "median s"
printf '%-40s %10s\n' "tonvare-convert --detect (one run)" "$ours_s"
printf '%-40s %10s\n' "aubiopitch once per file" "$aubio_s"
ratio=$(awk -v a="$aubio_s" -v o="$ours_s" 'BEGIN { printf "%.1f", a / o }')
echo "ratio: ${ratio}x"

echo
# On a machine shared with other work the wall time stretches with the load; the processor time
# does not.
check "10-second stereo master detected in $file_ms ms of wall time (<= 50)" "$file_ms <= 50"
check "  and in $file_cpu_ms ms of processor time (<= 50)" "$file_cpu_ms <= 50"
check "--detect over 1,000 files ${ratio}x faster than aubiopitch per file (>= 5)" "$ratio >= 5"
exit "$failed"
