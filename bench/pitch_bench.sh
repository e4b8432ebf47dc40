#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The pitch detection benchmark: accuracy on a labelled set and speed, beside aubiopitch, in one
# run.
#
# Accuracy: bench/pitch_bench_set.py builds the set from a General MIDI SoundFont that Debian
# packages (timgm6mb-soundfont): its melodic instrument samples, labelled by their sample headers
# and instrument zones, and the noise-like samples of its drum kit, plus synthetic tones (weak
# and missing fundamentals, vibrato, a pluck) and unpitched sounds (noise, a drum hit, an
# inharmonic bell, silence). `tonvare-convert --detect` is scored against the labels beside
# aubiopitch, the median of its frames with its default method (yinfft) and with yin. Targets: on
# the real pitched samples at least 95 % within 10 cents of the labelled pitch class and under
# 2 % octave errors; no note on the unpitched ones.
#
# Speed: the detection of a 10-second 44100 Hz stereo master (bench-bin/pitch_detect_bench, the
# median of 21 runs, in wall time and in processor time) at most 50 ms; `tonvare-convert --detect` over 1,000 one-second files at
# least 5x faster than aubiopitch run once per file (medians of RUNS runs of each, taking turns).
#
# usage: bench/pitch_bench.sh [BUILD_DIR] [RUNS] [SOUNDFONT]
#   BUILD_DIR  the build folder (default: build), with bin/tonvare-convert and
#              bench-bin/pitch_detect_bench built
#   RUNS       runs of each speed command (default: 3)
#   SOUNDFONT  the SoundFont 2 file (default: /usr/share/sounds/sf2/TimGM6mb.sf2)
# The set and the files (about 100 MB) go to a folder under ${TMPDIR:-/tmp}, removed at the end.
# Needs python3, sox, aubio-tools and timgm6mb-soundfont.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
runs="${2:-3}"
soundfont="$(realpath "${3:-/usr/share/sounds/sf2/TimGM6mb.sf2}")"
converter="$build/bin/tonvare-convert"
detect_bench="$build/bench-bin/pitch_detect_bench"
bench_name=pitch_bench

for tool in "$converter" "$detect_bench"; do
    [ -x "$tool" ] || { echo "$bench_name: no $tool; build tonvare-convert and pitch_detect_bench" >&2; exit 1; }
done
for tool in aubiopitch sox python3; do
    command -v "$tool" >/dev/null || { echo "$bench_name: $tool is not installed" >&2; exit 1; }
done
[ -f "$soundfont" ] || { echo "$bench_name: no SoundFont $soundfont (timgm6mb-soundfont)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tonvare-pitch-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# shellcheck source=bench/timing.sh
source "$here/bench/timing.sh"

echo "machine: $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "set: $soundfont"
set_folder="$work/set"
python3 "$here/bench/pitch_bench_set.py" "$soundfont" "$set_folder"
cd "$set_folder"
mapfile -t files < <(cut -f1 labels.tsv)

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

echo
python3 "$here/bench/pitch_bench_score.py" labels.tsv tonvare=tonvare.tsv \
    "aubiopitch=aubio_default.tsv" "aubiopitch -p yin=aubio_yin.tsv" | tee score.txt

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
real_row=$(grep '^tonvare *pitched, real' score.txt)
unpitched_row=$(grep '^tonvare *unpitched' score.txt)
within=$(awk '{ print $(NF-4) + 0 }' <<<"$real_row")
octave=$(awk '{ print $(NF-3) + 0 }' <<<"$real_row")
silent=$(awk '{ print $NF + 0 }' <<<"$unpitched_row")
check "real pitched samples within 10 cents of the pitch class: $within % (>= 95)" "$within >= 95"
check "octave errors on them: $octave % (< 2)" "$octave < 2"
check "no note on the unpitched ones: $silent % (100)" "$silent >= 100"
# On a machine shared with other work the wall time stretches with the load; the processor time
# does not.
check "10-second stereo master detected in $file_ms ms of wall time (<= 50)" "$file_ms <= 50"
check "  and in $file_cpu_ms ms of processor time (<= 50)" "$file_cpu_ms <= 50"
check "--detect over 1,000 files ${ratio}x faster than aubiopitch per file (>= 5)" "$ratio >= 5"
exit "$failed"
