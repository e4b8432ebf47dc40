#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The licence line every source, header and script of the project carries near its top.
#   tools/spdx.sh check [SOURCE_DIR]   lists the files without it; fails when there is one
#   tools/spdx.sh add [SOURCE_DIR]     gives it to the files without it, in the comment syntax of
#                                      each kind, below a #! line
# Build folders (build*) and git's are left out; so are data, pictures and sounds, which are not
# code.
set -euo pipefail

mode="${1:?usage: spdx.sh check|add [SOURCE_DIR]}"
root="${2:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
identifier='SPDX-License-Identifier: GPL-3.0-or-later'

sources() {
    (cd "$root" && find . \( -path ./.git -o -path './build*' \) -prune -o -type f \( \
        -name '*.cpp' -o -name '*.h' -o -name '*.sh' -o -name '*.py' -o -name 'CMakeLists.txt' \
        -o -name '*.cmake' -o -path './.ci/*' -o -path './resources/completion/*' \
        -o -path './resources/man/*.1' \) -print | sed 's|^\./||' | sort)
}

# The comment that holds the line in a file of this name.
comment_for() {
    case "$1" in
    *.cpp | *.h) echo "// $identifier" ;;
    *.1) echo ".\\\\\" $identifier" ;;
    *) echo "# $identifier" ;;
    esac
}

missing=0
while IFS= read -r file; do
    # The line belongs in the first three lines (below a #! line and an editor's mode line).
    head -n 3 "$root/$file" | grep -qF "$identifier" && continue
    case "$mode" in
    check)
        echo "spdx: $file has no \"$identifier\" line" >&2
        missing=$((missing + 1))
        ;;
    add)
        line="$(comment_for "$file")"
        if head -n 1 "$root/$file" | grep -q '^#!'; then
            sed -i "1a\\$line" "$root/$file"
        else
            sed -i "1i\\$line" "$root/$file"
        fi
        echo "spdx: gave $file its line"
        ;;
    *)
        echo "usage: spdx.sh check|add [SOURCE_DIR]" >&2
        exit 2
        ;;
    esac
done < <(sources)

if [ "$mode" = check ]; then
    [ "$missing" -eq 0 ] || { echo "spdx: $missing file(s) without the licence line; tools/spdx.sh add gives it" >&2; exit 1; }
    echo "spdx: every source, header and script has the licence line"
fi
