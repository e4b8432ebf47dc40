// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "result.h"
#include "work_progress.h"

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

// How many bytes at the start of a master are searched for the "fact" and "data" tags.
constexpr std::size_t headerSearchLength = 74;

// What the header rule finds in front of a master's samples. The reader does not walk the RIFF
// chunks; it finds "data" by a text search and keeps everything in front of the samples as an
// opaque header.
struct HeaderPart
{
    // The first 74 bytes, one character per byte; spaces where the file is shorter.
    std::string htext = std::string(headerSearchLength, ' ');
    // 1 when "fact" occurs in htext, else 0. Used as a number by the converter.
    int factf = 0;
    // The file's first pos+9 bytes: the header up to and including the data chunk's size field.
    // Bytes past the end of the file are 0.
    std::vector<std::uint8_t> hbuf;
};

// The sample rate in the format chunk of a master's header (hbuf), in Hz, found by walking the
// RIFF chunks in front of the data chunk; 0 when hbuf holds no format chunk.
int headerSampleRate(const HeaderPart &header);

// A master: the WAV file the user re-pitches, as the header rule reads it.
struct Master : HeaderPart
{
    // size+1 bytes from offset pos+9, size being the data chunk's size field cut to the samples
    // the file holds after hbuf. The last byte is the one after them, 0 at the end of the file.
    std::vector<std::uint8_t> dbuf;
};

// A master without its samples. Lets a caller stream the samples instead of holding them whole.
struct MasterHeader : HeaderPart
{
    // The sample count: the data chunk's size field cut to the samples the file holds after hbuf.
    // dbuf holds size+1 bytes.
    std::int32_t size = 0;
    // Where the samples start in the file: hbuf.size().
    std::int64_t dataOffset = 0;
};

// Reads only the header part of the master at `fname`, by the same rule and with the same failures
// as readMaster.
Result<MasterHeader> readMasterHeader(const std::string &fname);

// Reads the master at `fname` by the header rule. Validates nothing about the format (see
// checkMaster for that). A size field larger than what the file holds after hbuf counts as the
// samples that are there, so memory follows the file's length, not its claims. Fails when the file
// is not a regular file, cannot be opened or read, or is cut shorter while it is read; when the
// size field is 2^31 or more; or when a buffer cannot be allocated. The error says which and names
// the file by `fname` as given, e.g. `cannot open "voice.wav": No such file or directory`. With
// `work`, the samples are read in blocks: each block reports the bytes read so far, and once `work`
// is cancelled the read stops with cancelledError().
Result<Master> readMaster(const std::string &fname, WorkProgress *work = nullptr);

} // namespace engine
