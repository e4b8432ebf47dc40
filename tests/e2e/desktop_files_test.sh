#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks the files that make the programs at home on a desktop, from the installed tree:
#  - the manual pages render without a single warning from man and groff;
#  - every option tonvare-convert --help lists is in its manual page and its bash completion;
#  - the bash completion offers options for a word starting with "-" and files otherwise;
#  - the AppStream metainfo validates.
set -euo pipefail

build="${1:?usage: desktop_files_test.sh BUILD_DIR}"
prefix="$(mktemp -d /tmp/tonvare-desktop-files.XXXXXX)"
trap 'rm -rf "$prefix"' EXIT

failures=0
fail() { echo "desktop_files_test: FAILED: $*" >&2; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$prefix" >/dev/null
man1="$prefix/share/man/man1"
completion="$prefix/share/bash-completion/completions/tonvare-convert"
metainfo="$prefix/share/metainfo/org.example.Tonvare.metainfo.xml"

for page in tonvare tonvare-convert; do
    file="$man1/$page.1.gz"
    if [ ! -f "$file" ]; then
        fail "$page(1) is not installed"
        continue
    fi
    warnings="$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)"
    [ -z "$warnings" ] || fail "$page(1) renders with warnings: $warnings"
    MANWIDTH=80 man -l "$file" 2>/dev/null | grep -q "^NAME" || fail "$page(1) has no NAME section"
done

# The options of today's converter, from its own --help.
options="$("$prefix/bin/tonvare-convert" --help | grep -oE '(^|[ ,])--[a-z][a-z0-9-]*' \
    | sed 's/^[ ,]//' | sort -u)"
[ -n "$options" ] || fail "no options found in tonvare-convert --help"
page_text="$(MANWIDTH=200 man -l "$man1/tonvare-convert.1.gz" 2>/dev/null)"
for option in $options; do
    grep -qe "$option" <<<"$page_text" || fail "tonvare-convert(1) does not describe $option"
    grep -qe "$option" "$completion" || fail "the completion does not offer $option"
done

# complete WORD... : what the completion offers for the last word, in a folder with two files and
# a sub-folder, one per line, sorted.
files="$prefix/files"
mkdir -p "$files/sounds"
touch "$files/voice.wav" "$files/notes.txt"
complete_words() {
    (cd "$files" && bash --norc --noprofile -c '
        source "$1"
        shift
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        _tonvare_convert
        printf "%s\n" "${COMPREPLY[@]}"
    ' completion "$completion" "$@" | sed '/^$/d' | sort | paste -sd' ')
}
expect_completion() {
    local expected="$1"
    shift
    local got
    got="$(complete_words tonvare-convert "$@")"
    [ "$got" = "$expected" ] || fail "completing '$*' gave '$got', not '$expected'"
}
expect_completion "--cents --detect --directory --dry-run --force --formants --help --keep-length --no-clobber --output --pitch --quality --quiet --ratio --reference --semitones --set-root --to-8bit-mono --to-nearest-note --to-note --version" "-"
expect_completion "clean" "-p" "10" "--quality" "c"
expect_completion "clean tape" "-p" "10" "--quality" ""
expect_completion "--pitch" "--p"
expect_completion "--detect --directory --dry-run" "--d"
expect_completion "--to-nearest-note --to-note" "--to-n"
expect_completion "C C#" "--to-note" "C"
expect_completion "" "--reference" ""
expect_completion "notes.txt sounds voice.wav" "--pitch" "50" ""
expect_completion "voice.wav" "--pitch" "50" "v"
expect_completion "" "--pitch" ""
expect_completion "" "--semitones" ""
expect_completion "" "-p" "-"
expect_completion "sounds" "-p" "10" "-d" ""
expect_completion "notes.txt sounds voice.wav" "-p" "10" "voice.wav" "-o" ""
touch "$files/-x.wav" "$files/-30_voice.wav"
expect_completion "-x.wav" "-p" "10" "--" "-x"
expect_completion "-30_voice.wav" "-p" "10" "-3"
expect_completion "--no-clobber" "-p" "10" "--no"

if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net "$metainfo" >"$prefix/appstream.log" 2>&1 \
        || { cat "$prefix/appstream.log" >&2; fail "the metainfo does not validate"; }
    grep -q '<screenshot' "$metainfo" && fail "the metainfo names a screenshot"
else
    fail "appstreamcli is not installed"
fi

if [ "$failures" -gt 0 ]; then
    echo "desktop_files_test: $failures check(s) failed" >&2
    exit 1
fi
echo "desktop_files_test: manual pages, completion and metainfo are in order"
