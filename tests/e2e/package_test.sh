#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the Debian package from the build (as `cmake --build BUILD --target package` does, into a
# scratch folder), unpacks it into a throw-away root with dpkg-deb -x and checks it: its name, its
# dependencies (worked out from the binaries, plus the Qt platform plugins, the Japanese font and
# aubio, which the programs load only to detect a pitch, and do not load at start),
# its file list, that the command on the path leads to the program inside the package, that the
# desktop entry and metainfo validate, and that its tonvare-convert runs.
set -euo pipefail

build="${1:?usage: package_test.sh BUILD_DIR}"
work="$(mktemp -d /tmp/tonvare-package.XXXXXX)"
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "package_test: FAILED: $*" >&2; failures=$((failures + 1)); }

version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
arch="$(dpkg --print-architecture)"
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log" >&2; echo "package_test: cpack failed" >&2; exit 1; }
package="$work/out/tonvare_${version}_${arch}.deb"
[ -f "$package" ] || { ls "$work/out" >&2; echo "package_test: no $(basename "$package")" >&2; exit 1; }

[ "$(dpkg-deb -f "$package" Package)" = tonvare ] || fail "the package is not named tonvare"
depends="$(dpkg-deb -f "$package" Depends)"
for needed in qt6-qpa-plugins fonts-ipafont-gothic libaubio5 libqt6widgets6 libqt6multimedia6 libsndfile1 libacl1 \
    libc6; do
    grep -Eq "(^|, )$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
[ "$(dpkg-deb -f "$package" Recommends)" = xdg-utils ] || fail "the package does not recommend xdg-utils"
dpkg-deb -f "$package" Description | awk 'length > 80 { bad = 1 } END { exit bad }' \
    || fail "the description has lines over 80 columns"

# The file list: exactly these files and links, in these folders.
dpkg-deb -c "$package" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | sort >"$work/files"
sort >"$work/expected" <<LIST
usr/bin/tonvare
usr/bin/tonvare-convert
usr/libexec/tonvare/media/tada.wav
usr/libexec/tonvare/tonvare
usr/share/applications/tonvare.desktop
usr/share/bash-completion/completions/tonvare-convert
usr/share/doc/tonvare/changelog.Debian.gz
usr/share/doc/tonvare/copyright
usr/share/icons/hicolor/128x128/apps/tonvare.png
usr/share/icons/hicolor/16x16/apps/tonvare.png
usr/share/icons/hicolor/256x256/apps/tonvare.png
usr/share/icons/hicolor/32x32/apps/tonvare.png
usr/share/icons/hicolor/48x48/apps/tonvare.png
usr/share/icons/hicolor/64x64/apps/tonvare.png
usr/share/icons/hicolor/scalable/apps/tonvare.svg
usr/share/man/man1/tonvare-convert.1.gz
usr/share/man/man1/tonvare.1.gz
usr/share/metainfo/org.example.Tonvare.metainfo.xml
LIST
diff -u "$work/expected" "$work/files" || fail "the package's file list differs (- expected, + found)"

root="$work/root"
dpkg-deb -x "$package" "$root"
[ "$(readlink "$root/usr/bin/tonvare")" = ../libexec/tonvare/tonvare ] \
    || fail "usr/bin/tonvare does not lead to ../libexec/tonvare/tonvare"
[ -x "$root/usr/libexec/tonvare/tonvare" ] || fail "the program is not executable"
desktop-file-validate "$root/usr/share/applications/tonvare.desktop" \
    || fail "the desktop entry does not validate"
if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net "$root/usr/share/metainfo/org.example.Tonvare.metainfo.xml" \
        >"$work/appstream.log" 2>&1 || { cat "$work/appstream.log" >&2; fail "the metainfo does not validate"; }
fi
for page in tonvare tonvare-convert; do
    gzip -t "$root/usr/share/man/man1/$page.1.gz" || fail "$page.1.gz is not a gzip file"
done

# The licence, in the machine-readable copyright format, and this version's changelog entry.
copyright="$root/usr/share/doc/tonvare/copyright"
head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    || fail "the copyright file is not in the machine-readable format"
grep -qx 'License: GPL-3.0-or-later' "$copyright" || fail "the copyright file does not name GPL-3.0-or-later"
grep -qx 'Upstream-Name: Tonvare' "$copyright" || fail "the copyright file does not name the project"
changelog_version="$(zcat "$root/usr/share/doc/tonvare/changelog.Debian.gz" | sed -n '1s/^tonvare (\(.*\)) .*/\1/p')"
[ "$changelog_version" = "$version" ] \
    || fail "the changelog's first entry is version '$changelog_version', the package $version"
for size in 48 64 128 256; do
    [ "$(identify -format '%wx%h' "$root/usr/share/icons/hicolor/${size}x${size}/apps/tonvare.png")" = "${size}x${size}" ] \
        || fail "the ${size}x${size} icon is not ${size} pixels square"
done
# lintian judges the package as Debian would; an error (E:) fails the test, warnings are shown.
if lintian --tag-display-limit 0 "$package" >"$work/lintian.log" 2>&1; then :; fi
cat "$work/lintian.log"
if grep -q '^E:' "$work/lintian.log"; then fail "lintian reports errors"; fi

for program in usr/bin/tonvare-convert usr/libexec/tonvare/tonvare; do
    if readelf -d "$root/$program" | grep -q 'NEEDED.*libaubio'; then
        fail "$program loads aubio, and the libraries it brings, at every start"
    fi
done
help="$("$root/usr/bin/tonvare-convert" --help)" || fail "the packaged tonvare-convert --help failed"
grep -q '^usage: tonvare-convert --pitch V' <<<"$help" || fail "unexpected --help text: $help"

if [ "$failures" -gt 0 ]; then
    echo "package_test: $failures check(s) failed" >&2
    exit 1
fi
echo "package_test: $(basename "$package") is complete"
