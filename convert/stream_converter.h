// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Streaming conversion of 8-bit masters by the header rule. The window's fconv holds master and
// output whole in memory; here the output is produced in blocks, each from the slice of master
// samples it reads, by the library's one threaded driver (convert/block_driver.h), straight into a
// new file that takes its name when complete. The bytes
// written are those of the output image fconv builds: the patched header, n converted samples, one
// 0 byte.

#include "engine/atomic_file.h"
#include "engine/result.h"

#include <cstdint>
#include <functional>
#include <string>

namespace convert {

class Source;

// How the streaming conversion divides its work.
struct StreamSettings
{
    // Output samples converted per block. A worker holds one block of output and the master
    // samples it reads (about blockSamples / f + 2 bytes), so memory does not grow with the file.
    std::int64_t blockSamples = 256 * 1024;
    // Workers converting blocks at once: 0 gives one per processor (at most 4); 1 reads, converts
    // and writes each block in turn on the calling thread.
    int workerCount = 0;
    // The written output is flushed to the disk each time this many more bytes are written.
    std::int64_t writeBackBytes = std::int64_t(8) << 20;
    // When 0 or more: an open, empty regular file the image is written into instead, as
    // engine::OpenOptions::into says; `outputPath` then only names it.
    int outputDescriptor = -1;
};

// Told the output samples written so far and the total n as the blocks are written, on the thread
// that called convertMasterFile.
using ProgressFunction = std::function<void(std::int64_t done, std::int64_t total)>;

// Writes the output image of the master at `inputPath` converted at pitch v (-150..150) to
// `outputPath`. The master is read by the header rule alone; run engine::checkMaster first to
// refuse files that are not 8-bit mono WAV. The image is written through engine::AtomicFile: it is
// flushed to disk and only then takes the name `outputPath`, so on failure nothing is left behind
// and a file already at `outputPath` is unchanged (the result says when the output's folder takes
// no new file and that file was written over in place instead). Fails, with a message naming the
// file and the error's path set to it, when the master is not a regular file or cannot be read,
// when it becomes shorter during the conversion, when n does not fit a signed 32-bit integer, when
// `outputPath` is the input itself, or when the output cannot be written.
engine::Result<engine::WriteMethod> convertMasterFile(const std::string &inputPath, int pitch,
    const std::string &outputPath, const StreamSettings &settings = {},
    const ProgressFunction &progress = {});
// The same from a master already open and read by the header rule (a Source that is an 8-bit
// master, or opened with HeaderRule::Always); the path is the Source's.
engine::Result<engine::WriteMethod> convertMasterFile(const Source &source, int pitch,
    const std::string &outputPath, const StreamSettings &settings = {},
    const ProgressFunction &progress = {});

// Makes SIGINT, SIGTERM and SIGHUP delete the named temporary file of a conversion in progress
// (this unit's or convertSoundFile's, both written through engine::AtomicFile; an unnamed one
// vanishes by itself) and call `alsoRemove` when given (the front end's removal of a result bound
// for standard output with its folder; it must be async-signal-safe) before the program ends, and
// makes a write beyond the file size limit fail as an error instead of ending the program. Call
// once, before any conversion.
void installSignalCleanup(void (*alsoRemove)() noexcept = nullptr);

} // namespace convert
