#pragma once

#include "result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

// The work file holds the last converted sound between Change and a save, under this name in the
// work folder.
constexpr const char *workFileName = "vorpel.wav";

// The name a save dialog suggests: v as decimal text (a minus for negatives, no plus), "_", then
// `text` as it stands: v = 50 and "voice.wav" give "50_voice.wav"; v = 10 and "mix" give "10_mix".
std::string suggestedName(int v, const std::string &text);

// Replaces the file at `path` with the output image: hbuf, then obuf right after it. The old file
// is removed first, and the new bytes go to a temporary file beside `path` that is renamed into
// place only once written whole, so a failure leaves no file at `path` rather than a partial one.
// Fails with a reason naming `path`: `cannot write "/w/vorpel.wav": No space left on device`.
Result<void> writeWorkFile(const std::string &path, const std::vector<std::uint8_t> &hbuf,
    const std::vector<std::uint8_t> &obuf);

// Copies the work file to `destination`, replacing any file there, then deletes the work file.
// The copy is written to a temporary file in the destination's folder, flushed to disk and renamed
// over the destination, so a failure never leaves a half-written file nor harms the file that was
// there; the work file is deleted only after the destination is complete. A destination that is
// the work file itself is left alone: no copy, no delete, success. Fails with a reason naming the
// file: `cannot read "/w/vorpel.wav": No such file or directory`, `cannot write "/out/a.wav":
// Permission denied`, `cannot delete "/w/vorpel.wav": ...` (the destination is then complete).
Result<void> saveWorkFile(const std::string &workFile, const std::string &destination);

// The folder that holds a saved file, for showing it: `destination` without its last component and
// the separator in front of it ("/out/a.wav" gives "/out"). A file at the root gives "/". A bare
// name, with no folder part, gives the empty text.
std::string savedFolder(const std::string &destination);

} // namespace engine
