// SPDX-License-Identifier: GPL-3.0-or-later
#include "stream_converter.h"

#include "convert/source.h"
#include "engine/atomic_file.h"
#include "engine/input_file.h"
#include "engine/master_reader.h"
#include "engine/pitch_converter.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace convert {

namespace {

    using engine::Error;
    using engine::ErrorKind;
    using engine::quoted;
    using engine::Result;

    constexpr int maximumWorkers = 4;

    // Everything the workers share while converting one master.
    struct Job
    {
        Job(const engine::MasterHeader &header, const std::string &inputPath,
            engine::AtomicFile &output, const ProgressFunction &progress)
            : header(header)
            , inputPath(inputPath)
            , output(output)
            , progress(progress)
        {
        }

        const engine::MasterHeader &header;
        const std::string &inputPath;
        engine::AtomicFile &output;
        const ProgressFunction &progress;
        float f = 0;
        std::int64_t n = 0;
        std::int64_t blockSamples = 0;
        std::int64_t blockCount = 0;
        int inputFd = -1;
        // The input's length when it was opened: the samples below it must all be read.
        std::int64_t inputLength = 0;

        std::atomic<std::int64_t> nextBlock = 0;
        std::atomic<bool> failed = false;

        // Guards everything below; blockFinished is signalled when a block is written or a
        // worker stops.
        std::mutex mutex;
        std::condition_variable blockFinished;
        std::vector<bool> written;
        std::int64_t samplesWritten = 0;
        int workersRunning = 0;
        Error firstError;

        void fail(Error error)
        {
            const std::lock_guard lock(mutex);
            if (!failed) {
                firstError = std::move(error);
                failed = true;
            }
        }
    };

    // Fills window[0, last - first) with master samples [first, last), which start at the file's
    // byte dataOffset + first. As in the master reader's dbuf, samples past the end of the file are
    // 0, and so is anything past dbuf's top index (the size field), which the kernel never reads.
    // The end of the file is where it was when the conversion began: a file that has shrunk since
    // is an error, not a tail of zeros.
    Result<void> readSamples(
        const Job &job, std::int64_t first, std::int64_t last, std::uint8_t *window)
    {
        const std::int64_t end = std::min<std::int64_t>(
            { last, std::int64_t(job.header.size) + 1, job.inputLength - job.header.dataOffset });
        const std::int64_t wanted = std::max<std::int64_t>(0, end - first);
        std::int64_t done = 0;
        while (done < wanted) {
            const ssize_t got = pread(job.inputFd, window + done,
                static_cast<std::size_t>(wanted - done), job.header.dataOffset + first + done);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return engine::systemError(ErrorKind::Read, "read", job.inputPath, errno);
            }
            if (got == 0) {
                return Error { "cannot read " + quoted(job.inputPath)
                        + ": the file became shorter while it was read",
                    ErrorKind::Read, job.inputPath };
            }
            done += got;
        }
        std::memset(window + done, 0, static_cast<std::size_t>(last - first - done));
        return {};
    }

    void convertBlocks(Job &job)
    {
        try {
            std::vector<std::uint8_t> window;
            std::vector<std::uint8_t> out(static_cast<std::size_t>(job.blockSamples));
            while (!job.failed) {
                const std::int64_t block = job.nextBlock.fetch_add(1);
                if (block >= job.blockCount) {
                    break;
                }
                const std::int64_t firstOut = block * job.blockSamples;
                const std::int64_t lastOut = std::min(job.n, firstOut + job.blockSamples);
                const auto [first, last] = engine::sourceSpan(job.f, firstOut, lastOut);
                if (window.size() < static_cast<std::size_t>(last - first)) {
                    window.resize(static_cast<std::size_t>(last - first));
                }
                if (auto read = readSamples(job, first, last, window.data()); !read) {
                    job.fail(read.error());
                    break;
                }
                engine::convertBlock(job.f, firstOut, lastOut, window.data(), first, out.data());
                const std::int64_t offset = std::int64_t(job.header.hbuf.size()) + firstOut;
                if (auto written = job.output.writeAt(
                        out.data(), static_cast<std::size_t>(lastOut - firstOut), offset);
                    !written) {
                    job.fail(written.error());
                    break;
                }
                {
                    const std::lock_guard lock(job.mutex);
                    job.written[static_cast<std::size_t>(block)] = true;
                    job.samplesWritten += lastOut - firstOut;
                }
                job.blockFinished.notify_one();
            }
        } catch (const std::bad_alloc &) {
            job.fail(Error { "cannot convert " + quoted(job.inputPath) + ": out of memory",
                ErrorKind::Memory, job.inputPath });
        }
        {
            const std::lock_guard lock(job.mutex);
            --job.workersRunning;
        }
        job.blockFinished.notify_one();
    }

    int workerCountFor(const StreamSettings &settings, std::int64_t blockCount)
    {
        int count = settings.workerCount;
        if (count <= 0) {
            count = std::clamp(
                static_cast<int>(std::thread::hardware_concurrency()), 1, maximumWorkers);
        }
        return static_cast<int>(std::clamp<std::int64_t>(blockCount, 1, count));
    }

    // How much written output is handed to the disk at a time while the workers go on.
    constexpr std::int64_t flushBytes = std::int64_t(8) << 20;

    // While the workers run, the calling thread reports progress and starts the disk writes of the
    // written part of the output, so that the fsync before the rename finds little left to do.
    void superviseWorkers(Job &job)
    {
        std::int64_t writtenPrefix = 0; // blocks [0, writtenPrefix) are all written
        std::int64_t flushedBytes = 0;
        std::int64_t reportedSamples = 0;
        std::unique_lock lock(job.mutex);
        for (;;) {
            job.blockFinished.wait(lock,
                [&] { return job.workersRunning == 0 || job.samplesWritten > reportedSamples; });
            const bool workersDone = job.workersRunning == 0;
            const std::int64_t samplesWritten = job.samplesWritten;
            while (writtenPrefix < job.blockCount
                && job.written[static_cast<std::size_t>(writtenPrefix)]) {
                ++writtenPrefix;
            }
            const std::int64_t prefixBytes = std::int64_t(job.header.hbuf.size())
                + std::min(job.n, writtenPrefix * job.blockSamples);
            lock.unlock();
            if (samplesWritten > reportedSamples && job.progress) {
                job.progress(samplesWritten, job.n);
            }
            reportedSamples = samplesWritten;
            if (!workersDone && prefixBytes - flushedBytes >= flushBytes) {
                sync_file_range(job.output.fd(), flushedBytes, prefixBytes - flushedBytes,
                    SYNC_FILE_RANGE_WRITE);
                flushedBytes = prefixBytes;
            }
            lock.lock();
            if (workersDone) {
                return;
            }
        }
    }

    // Runs convertBlocks on `count` threads while the calling thread supervises them; on the
    // calling thread alone when the system refuses threads.
    void runWorkers(Job &job, int count)
    {
        job.written.assign(static_cast<std::size_t>(job.blockCount), false);
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i) {
            try {
                {
                    const std::lock_guard lock(job.mutex);
                    ++job.workersRunning;
                }
                threads.emplace_back(convertBlocks, std::ref(job));
            } catch (const std::system_error &) {
                const std::lock_guard lock(job.mutex);
                --job.workersRunning;
                break;
            }
        }
        if (threads.empty()) {
            job.workersRunning = 1;
            convertBlocks(job);
        }
        superviseWorkers(job);
        for (std::thread &thread : threads) {
            thread.join();
        }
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
    const float f = engine::pitchFactor(pitch);
    const auto length = engine::outputLength(header.size, f);
    if (!length) {
        return Error { "cannot convert " + quoted(inputPath) + ": the output would hold more than "
                + std::to_string(std::numeric_limits<std::int32_t>::max()) + " samples",
            ErrorKind::TooLarge, inputPath };
    }
    const std::int32_t n = length.value();
    engine::patchHeader(header.hbuf, n, header.factf);

    const engine::InputFile &input = source.file();
    if (engine::isSameFile(input.fd(), outputPath)) {
        return Error { "refusing to write over the input " + quoted(inputPath), ErrorKind::Write,
            inputPath };
    }
    posix_fadvise(input.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);

    auto output = engine::AtomicFile::open(outputPath, { .source = inputPath });
    if (!output) {
        return output.error();
    }
    engine::AtomicFile &file = output.value();

    Job job(header, inputPath, file, progress);
    job.f = f;
    job.n = n;
    job.blockSamples = std::max<std::int64_t>(1, settings.blockSamples);
    job.inputFd = input.fd();
    job.inputLength = input.length();
    job.blockCount = (job.n + job.blockSamples - 1) / job.blockSamples;

    if (auto written = file.writeAt(header.hbuf.data(), header.hbuf.size(), 0); !written) {
        return written.error();
    }
    runWorkers(job, workerCountFor(settings, job.blockCount));
    if (job.failed) {
        return job.firstError;
    }
    // The image ends with one 0 byte after the n samples, outside the data chunk.
    const std::uint8_t trailingZero = 0;
    if (auto written = file.writeAt(&trailingZero, 1, std::int64_t(header.hbuf.size()) + job.n);
        !written) {
        return written.error();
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
