#!/usr/bin/env bash
# Tonvare set-up: installs what is missing, builds, then starts the program
# (no argument) or runs every test through ctest ("test").
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$here/build"

packages=(
    build-essential cmake pkg-config ninja-build clang-format
    qt6-base-dev qt6-multimedia-dev qt6-qpa-plugins libgl-dev
    libsndfile1-dev libsqlite3-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    fonts-ipafont-gothic
    xvfb xauth xdotool x11-utils imagemagick
    pulseaudio pulseaudio-utils sox
    time desktop-file-utils openbox
    dpkg-dev man-db groff-base appstream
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

case "${1:-run}" in
run)
    install_missing
    configure_and_build
    exec "$here/tools/start.sh" "$build"
    ;;
test)
    install_missing
    configure_and_build
    exec "$here/tools/test_env.sh" "$build"
    ;;
*)
    echo "usage: $0 [test]" >&2
    exit 2
    ;;
esac
