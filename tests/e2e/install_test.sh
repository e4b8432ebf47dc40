#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the build into a temporary prefix and checks the installed tree: the two programs, the
# media folder with the chime beside the program, the icon, and a valid desktop entry that starts
# the program and shows it in the Audio menu.
set -euo pipefail

build="${1:?usage: install_test.sh BUILD_DIR}"
prefix="$(mktemp -d /tmp/tonvare-install.XXXXXX)"
trap 'rm -rf "$prefix"' EXIT

failures=0
fail() { echo "install_test: FAILED: $*" >&2; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$prefix" >/dev/null

expect_file() { [ -f "$prefix/$1" ] || fail "$1 is not installed"; }
expect_executable() { [ -x "$prefix/$1" ] && [ -f "$prefix/$1" ] || fail "$1 is not an installed program"; }

expect_executable bin/tonvare
expect_executable bin/tonvare-convert
expect_executable libexec/tonvare/tonvare
expect_file libexec/tonvare/media/tada.wav
expect_file share/applications/tonvare.desktop
expect_file share/icons/hicolor/16x16/apps/tonvare.png
expect_file share/icons/hicolor/32x32/apps/tonvare.png

# The command on the path is the program in its own folder, where it finds its media folder.
[ "$(readlink -f "$prefix/bin/tonvare")" = "$(readlink -f "$prefix/libexec/tonvare/tonvare")" ] \
    || fail "bin/tonvare does not lead to libexec/tonvare/tonvare"

# The chime is a short WAV sound.
if command -v soxi >/dev/null; then
    seconds="$(soxi -D "$prefix/libexec/tonvare/media/tada.wav")"
    awk -v s="$seconds" 'BEGIN { exit !(s > 0 && s < 1) }' || fail "tada.wav lasts $seconds s"
fi

# The icons are the sizes their folders say.
for size in 16 32; do
    icon="$prefix/share/icons/hicolor/${size}x${size}/apps/tonvare.png"
    [ -f "$icon" ] || continue
    got="$(identify -format '%wx%h' "$icon")"
    [ "$got" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $got"
done

entry="$prefix/share/applications/tonvare.desktop"
if [ -f "$entry" ]; then
    desktop-file-validate "$entry" || fail "the desktop entry does not validate"
    grep -qx 'Name=Tonvare' "$entry" || fail "the desktop entry is not named Tonvare"
    grep -qx 'Exec=tonvare %f' "$entry" || fail "the desktop entry does not start tonvare with a file"
    grep -q '^MimeType=audio/x-wav;audio/wav;audio/vnd.wave;.*audio/flac;' "$entry" \
        || fail "the desktop entry does not offer to open WAV and FLAC files"
    grep -qx 'Icon=tonvare' "$entry" || fail "the desktop entry does not use the tonvare icon"
    grep -qx 'Categories=AudioVideo;Audio;' "$entry" || fail "the desktop entry is not in Audio"
    grep -q '^Comment=.' "$entry" || fail "the desktop entry has no comment"
fi

# The installed converter runs from the prefix.
"$prefix/bin/tonvare-convert" --help >/dev/null || fail "the installed tonvare-convert does not run"

if [ "$failures" -gt 0 ]; then
    echo "install_test: $failures check(s) failed" >&2
    exit 1
fi
echo "install_test: the installed tree is complete"
