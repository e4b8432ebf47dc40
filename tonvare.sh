#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Tonvare set-up: installs what is missing, builds, then starts the program
# (no argument) or runs every test through ctest ("test"). The test run then builds the engine
# and converter tests again with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan
# (with clang when present, which adds the fuzzers), runs them there, and fuzzes each for 60
# seconds.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$here/build"
asan_build="$here/build-asan"

packages=(
    build-essential cmake pkg-config ninja-build clang-format
    qt6-base-dev qt6-multimedia-dev qt6-qpa-plugins libgl-dev
    libsndfile1-dev libsoxr-dev librubberband-dev libsqlite3-dev libaubio-dev aubio-tools
    timgm6mb-soundfont fluid-soundfont-gm python3-numpy rubberband-cli libacl1-dev acl
    libgtest-dev libgmock-dev libbenchmark-dev
    clang-14 libclang-rt-14-dev
    fonts-ipafont-gothic fonts-dejavu-core
    xvfb xauth xdotool x11-utils imagemagick
    pulseaudio pulseaudio-utils sox
    time strace desktop-file-utils openbox
    dpkg-dev lintian man-db groff-base appstream
    dbus-daemon at-spi2-core python3-gi gir1.2-atspi-2.0 xdg-utils file
)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing() {
    local missing=()
    for p in "${packages[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "tonvare: installing ${missing[*]}"
        as_root apt-get update -q
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
    fi
}

configure_and_build() {
    local options=()
    # CI treats every compiler warning as an error.
    if [ "${CI:-}" = true ]; then options+=(-DTONVARE_WERROR=ON); fi
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${options[@]}"
    cmake --build "$build" --parallel "$(nproc)"
}

# The sanitizer build: only what its tests need. With clang it also builds the three fuzzers, whose
# ctest tests (label fuzz) write the seed corpora, replay known failures and fuzz each for 60 s.
# Called where set -e does not act (cmd || ...), so every step checks its own status.
sanitizer_tests() {
    local compiler options=(-DTONVARE_ENABLE_SANITIZERS=ON) targets=(
        atomic_file_test master_reader_test master_check_test pitch_converter_test
        preview_stream_test sound_preview_stream_test preview_change_test tape_rule_test
        work_file_test work_progress_test large_buffer_test
        stream_converter_test tonvare_convert_test sound_formats_test notes_test pitch_detector_test
        clean_resampler_test keep_length_test waveform_summary_test loaded_master_test
        root_key_test instrument_chunks_test file_conversion_test)
    labels='engine|converter|analysis'
    if compiler="$(command -v clang++-14)"; then
        options+=(-DTONVARE_FUZZ=ON)
        targets+=(master_fuzzer sound_fuzzer clean_pitch_fuzzer make_fuzz_seeds)
        labels='engine|converter|analysis|fuzz'
    else
        echo "tonvare: clang++-14 not found: the sanitizer build runs without the fuzzer" >&2
        compiler="$(command -v c++)" || return 1
    fi
    # CMake drops the options given with a new compiler when it resets the cache for it; start
    # afresh instead.
    if [ -f "$asan_build/CMakeCache.txt" ] \
        && ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$compiler" "$asan_build/CMakeCache.txt"; then
        rm -rf "$asan_build"
    fi
    cmake -S "$here" -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER="$compiler" "${options[@]}" || return 1
    cmake --build "$asan_build" --parallel "$(nproc)" --target "${targets[@]}" || return 1
    (cd "$asan_build" && ctest --output-on-failure --timeout 600 -L "$labels") || return 1
}

case "${1:-run}" in
run)
    install_missing
    configure_and_build
    exec "$here/tools/start.sh" "$build"
    ;;
test)
    install_missing
    configure_and_build
    status=0
    "$here/tools/test_env.sh" "$build" -LE '^sound$' || status=$?
    # The tests that record the null sink judge sound by its timing, which a busy machine can
    # upset for a moment (an underrun, a late monitor): each gets three tries, and fails only when
    # all three fail.
    "$here/tools/test_env.sh" "$build" -L '^sound$' --repeat until-pass:3 || status=$?
    sanitizer_tests || status=$?
    exit "$status"
    ;;
*)
    echo "usage: $0 [test]" >&2
    exit 2
    ;;
esac
