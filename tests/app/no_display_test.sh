#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The program started with no display at all (an empty environment): one line on stderr saying it
# needs a graphical session, nothing on stdout, exit status 1. Its --help and --version need no
# display: they print on stdout and end with status 0.
set -u
program="$1/bin/tonvare"
# The project's version, which --version gives with the licence.
version="$2"
out=$(mktemp) && err=$(mktemp) || exit 1
trap 'rm -f "$out" "$err"' EXIT

env -i "$program" >"$out" 2>"$err"
status=$?

fail() { echo "FAIL: $*"; echo "--- stderr:"; cat "$err"; exit 1; }
[ "$status" -eq 1 ] || fail "exit status $status, expected 1"
[ ! -s "$out" ] || fail "something on stdout"
[ "$(wc -l <"$err")" -eq 1 ] || fail "stderr has $(wc -l <"$err") lines, expected 1"
grep -q 'needs a graphical session' "$err" || fail "stderr does not say it needs a graphical session"
message=$(cat "$err")

env -i "$program" --help >"$out" 2>"$err" || fail "--help ended with status $?"
grep -q '^usage: tonvare \[FILE\]$' "$out" || fail "--help printed no usage line"
grep -q -- '--version' "$out" || fail "--help does not list --version"
[ ! -s "$err" ] || fail "--help wrote to stderr"
env -i "$program" --version >"$out" 2>"$err" || fail "--version ended with status $?"
expected="$(printf 'tonvare %s\nLicence: GPL-3.0-or-later' "$version")"
[ "$(cat "$out")" = "$expected" ] || fail "--version printed \"$(cat "$out")\", not \"$expected\""
echo "PASS: $message"
