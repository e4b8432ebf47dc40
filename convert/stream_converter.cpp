// SPDX-License-Identifier: GPL-3.0-or-later
#include "stream_converter.h"

#include "convert/block_driver.h"
#include "convert/source.h"
#include "engine/atomic_file.h"
#include "engine/input_file.h"
#include "engine/master_reader.h"
#include "engine/pitch_converter.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace convert {

namespace {

    using engine::Error;
    using engine::ErrorKind;
    using engine::quoted;
    using engine::Result;

    // Fills window[0, last - first) with master samples [first, last), which start at the file's
    // byte dataOffset + first. As in the master reader's dbuf, samples past the end of the file are
    // 0, and so is anything past dbuf's top index (the size field), which the kernel never reads.
    // The end of the file is where it was when the conversion began: a file that has shrunk since
    // is an error, not a tail of zeros.
    Result<void> readSamples(const engine::InputFile &input, const engine::MasterHeader &header,
        std::int64_t first, std::int64_t last, std::uint8_t *window)
    {
        const std::int64_t end = std::min<std::int64_t>(
            { last, std::int64_t(header.size) + 1, input.length() - header.dataOffset });
        const std::int64_t wanted = std::max<std::int64_t>(0, end - first);
        std::int64_t done = 0;
        while (done < wanted) {
            const ssize_t got = pread(input.fd(), window + done,
                static_cast<std::size_t>(wanted - done), header.dataOffset + first + done);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return engine::systemError(ErrorKind::Read, "read", input.path(), errno);
            }
            if (got == 0) {
                return Error { "cannot read " + quoted(input.path())
                        + ": the file became shorter while it was read",
                    ErrorKind::Read, input.path() };
            }
            done += got;
        }
        std::memset(window + done, 0, static_cast<std::size_t>(last - first - done));
        return {};
    }

} // namespace

Result<engine::WriteMethod> convertMasterFile(const std::string &inputPath, int pitch,
    const std::string &outputPath, const StreamSettings &settings, const ProgressFunction &progress)
{
    auto source = Source::open(inputPath, HeaderRule::Always);
    if (!source) {
        return source.error();
    }
    return convertMasterFile(source.value(), pitch, outputPath, settings, progress);
}

Result<engine::WriteMethod> convertMasterFile(const Source &source, int pitch,
    const std::string &outputPath, const StreamSettings &settings, const ProgressFunction &progress)
{
    const std::string &inputPath = source.path();
    if (!source.isEightBitMaster()) {
        return Error { "cannot convert " + quoted(inputPath) + ": it was opened as a sound",
            ErrorKind::Usage, inputPath };
    }
    engine::MasterHeader header = source.header();
    const float f = engine::singlePrecisionPitchFactor(pitch);
    const auto length = engine::outputLength(header.size, f);
    if (!length) {
        return Error { "cannot convert " + quoted(inputPath) + ": the output would hold more than "
                + std::to_string(std::numeric_limits<std::int32_t>::max()) + " samples",
            ErrorKind::TooLarge, inputPath };
    }
    const std::int32_t n = length.value();
    engine::patchHeader(header.hbuf, n, header.factf);

    const engine::InputFile &input = source.file();
    if (settings.outputDescriptor < 0 && engine::isSameFile(input.fd(), outputPath)) {
        return Error { "refusing to write over the input " + quoted(inputPath), ErrorKind::Write,
            inputPath };
    }
    posix_fadvise(input.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);

    auto output = engine::AtomicFile::open(
        outputPath, { .source = inputPath, .into = settings.outputDescriptor });
    if (!output) {
        return output.error();
    }
    engine::AtomicFile &file = output.value();

    if (auto written = file.writeAt(header.hbuf.data(), header.hbuf.size(), 0); !written) {
        return written.error();
    }
    // The one driver: a few workers each read the master samples of a block, convert it and write
    // it, the reads and the writes in block order. The reads are positional, so each worker has a
    // window of its own.
    detail::BlockJob job;
    job.n = n;
    job.blockFrames = std::max<std::int64_t>(1, settings.blockSamples);
    job.workers = detail::workerCountFor(settings.workerCount);
    job.channels = 1;
    job.progress = progress;
    job.outputFile = &file;
    job.writeBackBytes = settings.writeBackBytes;
    struct Window
    {
        std::vector<std::uint8_t> samples;
        std::int64_t start = 0;
    };
    std::int64_t written = std::int64_t(header.hbuf.size());
    Result<void> converted;
    try {
        std::vector<Window> windows(static_cast<std::size_t>(job.workers));
        converted = detail::runBlocks<std::uint8_t>(
            job,
            [&](int worker, std::int64_t firstOut, std::int64_t &lastOut) -> Result<void> {
                const auto [first, last] = engine::sourceSpan(f, firstOut, lastOut);
                Window &window = windows[static_cast<std::size_t>(worker)];
                window.samples.resize(static_cast<std::size_t>(last - first));
                window.start = first;
                return readSamples(input, header, first, last, window.samples.data());
            },
            [&](int worker, std::int64_t firstOut, std::int64_t lastOut, std::uint8_t *out) {
                const Window &window = windows[static_cast<std::size_t>(worker)];
                engine::convertBlock(
                    f, firstOut, lastOut, window.samples.data(), window.start, out);
            },
            [&](const std::uint8_t *samples, std::int64_t count) -> Result<std::int64_t> {
                if (auto done = file.writeAt(samples, static_cast<std::size_t>(count), written);
                    !done) {
                    return done.error();
                }
                written += count;
                return written;
            });
    } catch (const std::bad_alloc &) {
        return Error { "cannot convert " + quoted(inputPath) + ": out of memory", ErrorKind::Memory,
            inputPath };
    }
    if (!converted) {
        return converted.error();
    }
    // The image ends with one 0 byte after the n samples, outside the data chunk.
    const std::uint8_t trailingZero = 0;
    if (auto zero = file.writeAt(&trailingZero, 1, std::int64_t(header.hbuf.size()) + n); !zero) {
        return zero.error();
    }
    return file.commit(true);
}

namespace {

    // What the front end removes too when a signal ends the program.
    void (*volatile extraRemoval)() noexcept = nullptr;

    extern "C" void removeTemporaryAndExit(int signalNumber)
    {
        engine::removePendingTemporaries();
        if (extraRemoval != nullptr)
            extraRemoval();
        std::signal(signalNumber, SIG_DFL);
        std::raise(signalNumber);
    }

} // namespace

void installSignalCleanup(void (*alsoRemove)() noexcept)
{
    extraRemoval = alsoRemove;
    for (const int signalNumber : { SIGINT, SIGTERM, SIGHUP }) {
        struct sigaction action = {};
        action.sa_handler = removeTemporaryAndExit;
        sigemptyset(&action.sa_mask);
        sigaction(signalNumber, &action, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);
}

} // namespace convert
