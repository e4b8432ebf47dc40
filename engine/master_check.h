// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "result.h"

#include <string>

namespace engine {

// Accepts the file at `path` only when it is a RIFF/WAVE file with a PCM, 1-channel, 8-bit format
// chunk, whose data chunk the header rule of readMaster finds where the chunks really put it. A
// data chunk shorter than its size field is accepted. Otherwise the error gives a short reason a
// person understands, naming the file by `path` as given, e.g. "voice.wav is 16-bit stereo; Tonvare
// converts 8-bit mono WAV files only". Anything but a regular file (a named pipe, socket, device or
// folder) is refused without waiting on it, and only the file's first 64 KiB are looked at, so a
// refusal is quick whatever the file holds.
Result<void> checkMaster(const std::string &path);

class InputFile;

// The same check of a master already open, read through `file` (which names it in failures).
Result<void> checkMaster(const InputFile &file);

} // namespace engine
