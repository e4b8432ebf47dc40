#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The converter writing into a shared folder (sticky and writable by all, as /tmp) where another
# user planted a symbolic link under the result's name, aimed at a file of the converter's user, or
# under the name of the output folder (-d), aimed at a folder of that user's.
# Two real users are made for it: the link is refused with a message that names it and the file
# it leads to stays as it was, while the user's own link in the same folder is still written
# through. Adding users needs root; anyone else skips. The users and folders go at the end.
set -euo pipefail

build="${1:?usage: shared_folder_test.sh BUILD_DIR}"
convert="$build/bin/tonvare-convert"
if [ "$(id -u)" -ne 0 ]; then
    echo "shared_folder_test: skipped: adding the two users needs root"
    exit 77
fi

work="$(mktemp -d /tmp/tonvare-shared.XXXXXX)"
attacker="tvplant$$"
victim="tvvictim$$"
cleanup() {
    userdel "$attacker" 2>/dev/null || true
    userdel "$victim" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
chmod 0755 "$work"
useradd --no-create-home --home-dir "$work" --shell /usr/sbin/nologin --user-group "$attacker"
useradd --no-create-home --home-dir "$work/victim" --shell /usr/sbin/nologin --user-group "$victim"

failures=0
fail() { echo "shared_folder_test: FAILED: $*" >&2; failures=$((failures + 1)); }

# The victim's own folder: notes, and an 8-bit mono WAV of 4 samples at 11025 Hz (44-byte header).
mkdir -m 0700 "$work/victim"
printf 'my notes\n' >"$work/victim/notes.txt"
printf 'RIFF\050\000\000\000WAVEfmt \020\000\000\000\001\000\001\000\021\053\000\000' \
    >"$work/victim/voice.wav"
printf '\021\053\000\000\001\000\010\000data\004\000\000\000\200\220\160\200' \
    >>"$work/victim/voice.wav"
cp "$work/victim/notes.txt" "$work/notes.expected"
chown -R "$victim:$victim" "$work/victim"

# The shared folder, root's as /tmp is, with the attacker's link under the name of the result.
mkdir "$work/shared"
chmod 1777 "$work/shared"
runuser -u "$attacker" -- ln -s "$work/victim/notes.txt" "$work/shared/50_voice.wav"
# The victim's own link in the same folder, to a file of the victim's.
runuser -u "$victim" -- ln -s "$work/victim/own.wav" "$work/shared/own.wav"

status=0
runuser -u "$victim" -- "$convert" --quiet --pitch 50 -d "$work/shared" "$work/victim/voice.wav" \
    2>"$work/refused.err" || status=$?
[ "$status" -eq 1 ] || fail "the run through the planted link ended with $status, not 1"
expected="tonvare-convert: cannot write \"$work/shared/50_voice.wav\" from \"$work/victim/voice.wav\":"
expected+=" it is a symbolic link that another user ($attacker) made in a folder anyone may write"
expected+=" to; such a link is not followed"
[ "$(cat "$work/refused.err")" = "$expected" ] \
    || fail "the message was: $(cat "$work/refused.err"), expected: $expected"
cmp -s "$work/victim/notes.txt" "$work/notes.expected" || fail "the victim's notes were changed"
[ "$(readlink "$work/shared/50_voice.wav")" = "$work/victim/notes.txt" ] \
    || fail "the planted link was changed"
[ "$(find "$work/shared" -mindepth 1 | sort | tr '\n' ' ')" \
    = "$work/shared/50_voice.wav $work/shared/own.wav " ] \
    || fail "the shared folder holds: $(ls -A "$work/shared")"

status=0
runuser -u "$victim" -- "$convert" --quiet --pitch 50 "$work/victim/voice.wav" \
    -o "$work/shared/own.wav" 2>"$work/own.err" || status=$?
[ "$status" -eq 0 ] || fail "the run through the victim's own link failed: $(cat "$work/own.err")"
[ -L "$work/shared/own.wav" ] || fail "the victim's own link was replaced"
[ "$(head -c 4 "$work/victim/own.wav" 2>/dev/null)" = "RIFF" ] \
    || fail "the victim's own link was not written through"

# The attacker's link as the output folder, aimed at the victim's private folder, where a file by
# the result's name waits to be replaced. The writer refuses it by its own rule before the kernel's
# (fs.protected_symlinks) would be asked, whatever that setting is.
mkdir -m 0700 "$work/victim/results"
printf 'older result\n' >"$work/victim/results/50_voice.wav"
cp "$work/victim/results/50_voice.wav" "$work/result.expected"
chown -R "$victim:$victim" "$work/victim/results"
runuser -u "$attacker" -- ln -s "$work/victim/results" "$work/shared/out"
status=0
runuser -u "$victim" -- "$convert" --quiet --pitch 50 -d "$work/shared/out" \
    "$work/victim/voice.wav" 2>"$work/folder.err" || status=$?
[ "$status" -eq 1 ] || fail "the run through the planted folder link ended with $status, not 1"
expected="tonvare-convert: cannot write \"$work/shared/out/50_voice.wav\" from"
expected+=" \"$work/victim/voice.wav\": it leads through \"$work/shared/out\", a symbolic link that"
expected+=" another user ($attacker) made in a folder anyone may write to; such a link is not followed"
[ "$(cat "$work/folder.err")" = "$expected" ] \
    || fail "the message was: $(cat "$work/folder.err"), expected: $expected"
cmp -s "$work/victim/results/50_voice.wav" "$work/result.expected" \
    || fail "the victim's result behind the folder link was replaced"
[ "$(ls -A "$work/victim/results")" = "50_voice.wav" ] \
    || fail "the victim's results folder holds: $(ls -A "$work/victim/results")"

[ "$failures" -eq 0 ] || exit 1
echo "shared_folder_test: passed"
