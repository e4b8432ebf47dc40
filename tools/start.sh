#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Starts the built program. Where there is no display to show it on, says so and shows how to
# convert files with the batch converter instead.
set -euo pipefail
build="${1:?usage: start.sh BUILD_DIR}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    cat <<TEXT
tonvare: no display to show the window on; convert files with the batch converter instead:
  $build/bin/tonvare-convert --pitch 50 voice.wav        (writes 50_voice.wav beside it)
  $build/bin/tonvare-convert --help
TEXT
    exit 0
fi
exec "$build/bin/tonvare"
