// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "atomic_file.h"
#include "result.h"
#include "work_progress.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// The work file holds the last converted sound between Change and a save, under this name in the
// work folder.
constexpr const char *workFileName = "vorpel.wav";

// The plain file name suggested for a result: the pitch mark, "_", then `text` with every "/"
// turned into "_", and ".wav" after it unless `text` already ends in a sound file's extension
// (".wav", ".aiff", ".flac", ".ogg", ... in any case). The pitch mark says how the sound was
// changed: "50", "-30", "3st", "x1.5". ("50", "voice.wav") gives "50_voice.wav"; ("10", "take 2")
// gives "10_take 2.wav"; ("-30", "a/b.WAV") gives "-30_a_b.WAV".
std::string suggestedName(std::string_view pitchMark, std::string_view text);

// suggestedName with the pitch value v as decimal text (a minus for negatives, no plus):
// (50, "voice.wav") gives "50_voice.wav".
std::string suggestedName(int v, std::string_view text);

// Replaces the file at `path` with the output image: hbuf, then obuf right after it. The new bytes
// are put in place only once written whole (see AtomicFile), and a failure removes the old file,
// so it leaves no file at `path` rather than a partial or stale one. Not flushed to disk: the work
// file is scratch space. With `work`, the bytes written so far are reported to it, and once it is
// cancelled the write stops and fails with cancelledError(), leaving the old file at `path` as it
// was and no trace of the new one. Fails with a reason naming `path`:
// `cannot write "/w/vorpel.wav": No space left on device` (ErrorKind::Write).
Result<void> writeWorkFile(const std::string &path, const std::vector<std::uint8_t> &hbuf,
    const std::vector<std::uint8_t> &obuf, WorkProgress *work = nullptr);

// Copies the work file to `destination` and then deletes the work file. The copy is written and
// flushed to disk before it takes the destination's name (see AtomicFile), so a failure never
// leaves a half-written file nor harms the file that was there; a replaced file keeps its mode, a
// symbolic link stays and its target is replaced, and a destination that is not a regular file is
// refused. The result tells whether the destination was overwritten in place because its folder
// takes no new files. A destination that is the work file itself is left alone: no copy, no
// delete, success. The work file is deleted only after the destination is complete. Fails with a
// reason naming the file: `cannot read "/w/vorpel.wav": No such file or directory`
// (ErrorKind::Read), `cannot write "/out/a.wav": Permission denied` (ErrorKind::Write),
// `cannot delete "/w/vorpel.wav": ...` (ErrorKind::Delete; the destination is then complete).
Result<WriteMethod> saveWorkFile(const std::string &workFile, const std::string &destination);

// The folder that holds a saved file, for showing it: `destination` without its last component and
// the separator in front of it ("/out/a.wav" gives "/out"). A file at the root gives "/". A bare
// name, with no folder part, gives the empty text.
std::string savedFolder(const std::string &destination);

} // namespace engine
