#!/usr/bin/env bash
# Starts the built program.
set -euo pipefail
build="${1:?usage: start.sh BUILD_DIR}"
cat <<TEXT
Tonvare changes the pitch of 8-bit mono WAV files.
The window is not built yet; convert files with the batch converter:
  $build/bin/tonvare-convert --pitch 50 voice.wav        (writes 50_voice.wav beside it)
  $build/bin/tonvare-convert --help
TEXT
