// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Inside the convert library only: libsndfile's handle of a master and the helpers its units
// share. No header outside convert/ includes this, so that libsndfile's types stay here.

#include "convert/sound_formats.h"
#include "engine/result.h"

#include <memory>
#include <sndfile.h>
#include <string>

namespace convert::detail {

struct SoundFileCloser
{
    void operator()(SNDFILE *file) const { sf_close(file); }
};
using SoundFilePointer = std::unique_ptr<SNDFILE, SoundFileCloser>;

// A master opened through libsndfile, and what it reports, checked as probeMaster says.
struct OpenedMaster
{
    SoundFilePointer file;
    SoundInfo info;
};

// Why a file of no bytes is refused, at the end of the message that names it.
inline constexpr const char *emptyFileReason = "the file is empty";

// Opens the master whose file is open as `fd` (at its start) through libsndfile, and checks it
// as probeMaster says. Its frames are those the file holds, as far as they can be known before
// decoding: at most what the file's size can hold when its samples are stored as they are, and
// counted by decoding when libsndfile does not know them (an Ogg file cut short). Failures name
// the file by `path`.
engine::Result<OpenedMaster> openMaster(int fd, const std::string &path);

// libsndfile's reason, in the plain words of plainReason, to end a one-line message.
std::string libraryText(const char *reason);

// A path in double quotes, as messages show file names.
std::string inQuotes(const std::string &path);

} // namespace convert::detail
