/*
 * Converts a master file into a pitch-shifted image, written to a hidden temporary file beside the
 * output path and renamed into place only once it is complete and flushed. convertMasterFile reads
 * and patches the header, writes it at offset 0, then splits the output samples into blocks.
 * Worker threads claim blocks through a shared Job, read the source span they need with pread, and
 * write each converted block with pwrite at its own offset. Meanwhile the calling thread reports
 * progress and starts disk writeback of the finished prefix. The path of the open temporary file
 * is kept in a global, so the handlers that installSignalCleanup sets up can unlink it on SIGINT,
 * SIGTERM or SIGHUP.
 */
#include "stream_converter.h"

#include "engine/master_reader.h"
#include "engine/pitch_converter.h"
#include "helpers/sound_formats.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace cli {

namespace {

    using engine::Error;
    using engine::Result;

    // The cap on threads used when settings.workerCount is 0 or less.
    constexpr int maximumWorkers = 4;

    std::string inQuotes(const std::string &path)
    {
        // The path is put between quotes as it is, with no escaping.
        return "\"" + path + "\"";
    }

    std::string systemText(int code)
    {
        // The system's text for an errno value, such as ENOSPC.
        return std::generic_category().message(code);
    }

    // The temporary file being written, for the signal handler. Only one conversion runs at a time.
    char temporaryPathForSignal[PATH_MAX] = {};
    // Set only after the path is fully copied and cleared before the file is renamed or unlinked,
    // so the handler reads the array only while it holds a complete path.
    volatile std::sig_atomic_t temporaryPathIsSet = 0;

    extern "C" void removeTemporaryAndExit(int signalNumber)
    {
        if (temporaryPathIsSet) {
            unlink(temporaryPathForSignal);
        }
        helpers::removePendingOutputForSignal();
        // After cleaning up, the default action is restored and the signal raised again, so the
        // process ends with that signal's usual status.
        std::signal(signalNumber, SIG_DFL);
        std::raise(signalNumber);
    }

    mode_t newFileMode()
    {
        static const mode_t mode = [] {
            // umask can only be read by setting it, so it is set to 0 and restored at once; the
            // static computes this only on the first call.
            const mode_t mask = umask(0);
            umask(mask);
            // mkostemp creates files 0600, so this is the mode an ordinary new file would get:
            // umask 022 gives 0644.
            return static_cast<mode_t>(0666 & ~mask);
        }();
        return mode;
    }

    // A file descriptor closed when it goes out of scope.
    class FileDescriptor
    {
    public:
        explicit FileDescriptor(int fd)
            : m_fd(fd)
        {
        }
        FileDescriptor(const FileDescriptor &) = delete;
        FileDescriptor &operator=(const FileDescriptor &) = delete;
        ~FileDescriptor()
        {
            if (m_fd >= 0) {
                ::close(m_fd);
            }
        }

        int get() const { return m_fd; }

    private:
        int m_fd = -1;
    };

    // The hidden file the image is written to before it is renamed into place. Deleted unless it
    // was renamed.
    class TemporaryFile
    {
    public:
        TemporaryFile(const TemporaryFile &) = delete;
        TemporaryFile &operator=(const TemporaryFile &) = delete;
        ~TemporaryFile()
        {
            if (m_fd >= 0) {
                ::close(m_fd);
            }
            if (!m_path.empty()) {
                // The flag is cleared before unlinking, so the handler never unlinks a path the
                // destructor is already removing.
                temporaryPathIsSet = 0;
                unlink(m_path.c_str());
            }
        }

        // Creates ".NAME.XXXXXX" beside `destination` (NAME being its file name). Errors start
        // with `failure`.
        static Result<std::unique_ptr<TemporaryFile>> create(
            const std::string &destination, const std::string &failure)
        {
            const std::filesystem::path target(destination);
            std::filesystem::path folder = target.parent_path();
            // A bare file name such as "out.wav" has no parent, so the temporary goes in the
            // current folder.
            if (folder.empty()) {
                folder = ".";
            }
            std::string name = ".";
            name.append(target.filename().string()).append(".XXXXXX");
            std::string pattern = (folder / name).string();
            // The path must fit, with its terminating NUL, into temporaryPathForSignal, which
            // strcpy fills below.
            if (pattern.size() >= PATH_MAX) {
                return Error { failure + systemText(ENAMETOOLONG) };
            }
            // Made before mkostemp so that, once m_path is set, any later failure leaves removal
            // to the destructor; if mkostemp fails, m_path is empty and nothing is unlinked.
            std::unique_ptr<TemporaryFile> file(new TemporaryFile);
            const int fd = mkostemp(pattern.data(), O_CLOEXEC);
            if (fd < 0) {
                const int code = errno;
                return Error { failure + systemText(code) };
            }
            // The path is recorded for the handler before anything else can fail, because from
            // here on the file exists on disk.
            std::strcpy(temporaryPathForSignal, pattern.c_str());
            temporaryPathIsSet = 1;
            file->m_fd = fd;
            file->m_path = pattern;
            if (fchmod(fd, newFileMode()) != 0) {
                const int code = errno;
                return Error { failure + systemText(code) };
            }
            return file;
        }

        int fd() const { return m_fd; }

        // Flushes the file to disk, closes it and renames it to `destination`. Errors start with
        // `failure`.
        Result<void> commit(const std::string &destination, const std::string &failure)
        {
            // fsync comes before rename, so the destination name never points at data that has not
            // reached the disk.
            if (fsync(m_fd) != 0) {
                const int code = errno;
                return Error { failure + systemText(code) };
            }
            const int closed = ::close(m_fd);
            // m_fd becomes -1 even when close fails, so the destructor never closes it a second
            // time.
            m_fd = -1;
            if (closed != 0) {
                const int code = errno;
                return Error { failure + systemText(code) };
            }
            // The temporary lies in the destination's folder, so the rename replaces the
            // destination in a single step on one file system.
            if (std::rename(m_path.c_str(), destination.c_str()) != 0) {
                const int code = errno;
                return Error { failure + systemText(code) };
            }
            temporaryPathIsSet = 0;
            // An empty m_path stops the destructor from unlinking the renamed file.
            m_path.clear();
            return {};
        }

    private:
        TemporaryFile() = default;

        int m_fd = -1;
        std::string m_path;
    };

    Result<void> writeAll(int fd, const std::uint8_t *data, std::int64_t length,
        std::int64_t offset, const std::string &failure)
    {
        while (length > 0) {
            // pwrite at explicit offsets lets threads write without sharing a file position; short
            // writes are continued in the loop.
            const ssize_t written = pwrite(fd, data, static_cast<std::size_t>(length), offset);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                const int code = errno;
                return Error { failure + systemText(code) };
            }
            data += written;
            length -= written;
            offset += written;
        }
        return {};
    }

    // Everything the workers share while converting one master.
    struct Job
    {
        // Holds references to the caller's header, path, message and callback, so these must
        // outlive the Job.
        Job(const engine::MasterHeader &header, const std::string &inputPath,
            const std::string &writeFailure, const ProgressFunction &progress)
            : header(header)
            , inputPath(inputPath)
            , writeFailure(writeFailure)
            , progress(progress)
        {
        }

        const engine::MasterHeader &header;
        const std::string &inputPath;
        // How an error writing the output starts.
        const std::string &writeFailure;
        const ProgressFunction &progress;
        // convertMasterFile sets f to the pitch factor and n to the output sample count; both stay
        // fixed while workers run.
        float f = 0;
        std::int64_t n = 0;
        std::int64_t blockSamples = 0;
        std::int64_t blockCount = 0;
        int inputFd = -1;
        int outputFd = -1;

        // fetch_add hands each block index to exactly one worker.
        std::atomic<std::int64_t> nextBlock = 0;
        // Workers read this without the lock to stop early; fail sets it under the lock.
        std::atomic<bool> failed = false;

        // Guards everything below; blockFinished is signalled when a block is written or a
        // worker stops.
        std::mutex mutex;
        std::condition_variable blockFinished;
        std::vector<bool> written;
        std::int64_t samplesWritten = 0;
        int workersRunning = 0;
        Error firstError;

        // Only the first error is kept; later ones from other workers are dropped.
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
    Result<void> readSamples(
        const Job &job, std::int64_t first, std::int64_t last, std::uint8_t *window)
    {
        // Reads indices up to header.size inclusive: with size 1000, the span [990, 1010) reads 11
        // bytes and zeroes 9; a span starting past size + 1 reads nothing.
        const std::int64_t wanted = std::max<std::int64_t>(
            0, std::min<std::int64_t>(last, std::int64_t(job.header.size) + 1) - first);
        std::int64_t done = 0;
        while (done < wanted) {
            const ssize_t got = pread(job.inputFd, window + done,
                static_cast<std::size_t>(wanted - done), job.header.dataOffset + first + done);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                const int code = errno;
                return Error { "cannot read " + inQuotes(job.inputPath) + ": " + systemText(code) };
            }
            // End of file ends the read early; the zero fill below covers the rest.
            if (got == 0) {
                break;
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
            // One byte per sample: out holds one block and is reused for every block this worker
            // claims.
            std::vector<std::uint8_t> out(static_cast<std::size_t>(job.blockSamples));
            while (!job.failed) {
                const std::int64_t block = job.nextBlock.fetch_add(1);
                if (block >= job.blockCount) {
                    break;
                }
                const std::int64_t firstOut = block * job.blockSamples;
                // The last block may be short: with n = 10 and 4 samples a block, block 2 covers
                // [8, 10).
                const std::int64_t lastOut = std::min(job.n, firstOut + job.blockSamples);
                const auto [first, last] = engine::sourceSpan(job.f, firstOut, lastOut);
                // The window only grows, so each worker allocates at most a few times.
                if (window.size() < static_cast<std::size_t>(last - first)) {
                    window.resize(static_cast<std::size_t>(last - first));
                }
                if (auto read = readSamples(job, first, last, window.data()); !read) {
                    job.fail(read.error());
                    break;
                }
                engine::convertBlock(job.f, firstOut, lastOut, window.data(), first, out.data());
                // Output sample i lies at byte hbuf.size() + i, right after the header written
                // first.
                const std::int64_t offset = std::int64_t(job.header.hbuf.size()) + firstOut;
                if (auto written = writeAll(
                        job.outputFd, out.data(), lastOut - firstOut, offset, job.writeFailure);
                    !written) {
                    job.fail(written.error());
                    break;
                }
                {
                    const std::lock_guard lock(job.mutex);
                    // Each block is marked under the lock, so the supervisor can find the
                    // contiguous written prefix.
                    job.written[static_cast<std::size_t>(block)] = true;
                    job.samplesWritten += lastOut - firstOut;
                }
                job.blockFinished.notify_one();
            }
        } catch (const std::bad_alloc &) {
            job.fail(Error { "cannot convert " + inQuotes(job.inputPath) + ": out of memory" });
        }
        {
            const std::lock_guard lock(job.mutex);
            // The count drops on every exit, failure included, so the supervisor's wait always
            // ends.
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
        // With 8 cores and no setting, this gives 4 workers, but 2 for 2 blocks and 1 for 0
        // blocks.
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
            // Wakes when new samples are written or when every worker has stopped.
            job.blockFinished.wait(lock,
                [&] { return job.workersRunning == 0 || job.samplesWritten > reportedSamples; });
            const bool workersDone = job.workersRunning == 0;
            const std::int64_t samplesWritten = job.samplesWritten;
            // Blocks can finish out of order, so only the run of finished blocks from block 0 is
            // counted; gaps must not be flushed.
            while (writtenPrefix < job.blockCount
                && job.written[static_cast<std::size_t>(writtenPrefix)]) {
                ++writtenPrefix;
            }
            // The prefix includes the header; the last block may be short, hence the min with n.
            const std::int64_t prefixBytes = std::int64_t(job.header.hbuf.size())
                + std::min(job.n, writtenPrefix * job.blockSamples);
            // The callback and sync_file_range run without the lock so workers are not held up.
            lock.unlock();
            if (samplesWritten > reportedSamples && job.progress) {
                job.progress(samplesWritten, job.n);
            }
            reportedSamples = samplesWritten;
            // Writeback starts only once 8 MiB has gathered and is not waited for; once the
            // workers are done, the fsync in commit does the rest.
            if (!workersDone && prefixBytes - flushedBytes >= flushBytes) {
                sync_file_range(
                    job.outputFd, flushedBytes, prefixBytes - flushedBytes, SYNC_FILE_RANGE_WRITE);
                flushedBytes = prefixBytes;
            }
            // Relocked before the next wait; on return, the unique_lock releases it.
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
                    // The count rises before the thread starts, so the supervisor never sees 0
                    // while a worker is still to run; if creation throws, the count is undone.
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
            // With no threads, the calling thread does all the work; setting 1 lets its final
            // decrement reach 0, so superviseWorkers reports once and returns.
            job.workersRunning = 1;
            convertBlocks(job);
        }
        superviseWorkers(job);
        for (std::thread &thread : threads) {
            thread.join();
        }
    }

} // namespace

Result<void> convertMasterFile(const std::string &inputPath, int pitch,
    const std::string &outputPath, const StreamSettings &settings, const ProgressFunction &progress)
{
    auto headerResult = engine::readMasterHeader(inputPath);
    if (!headerResult) {
        return headerResult.error();
    }
    engine::MasterHeader &header = headerResult.value();
    const float f = engine::pitchFactor(pitch);
    const auto length = engine::outputLength(header.size, f);
    if (!length) {
        // The engine's reason does not name the file; say which one it was.
        std::string reason = length.error().message;
        const std::string prefix = "cannot convert: ";
        // "cannot convert: X" becomes "cannot convert "in.wav": X".
        if (reason.starts_with(prefix)) {
            reason.erase(0, prefix.size());
        }
        return Error { "cannot convert " + inQuotes(inputPath) + ": " + reason };
    }
    const std::int32_t n = length.value();
    // The header gets the new length before it is written to the temporary file.
    engine::patchHeader(header.hbuf, n, header.factf);

    FileDescriptor input(open(inputPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (input.get() < 0) {
        const int code = errno;
        return Error { "cannot open " + inQuotes(inputPath) + ": " + systemText(code) };
    }
    struct stat inputStatus = {};
    struct stat outputStatus = {};
    if (fstat(input.get(), &inputStatus) != 0) {
        const int code = errno;
        return Error { "cannot read " + inQuotes(inputPath) + ": " + systemText(code) };
    }
    // Matching device and inode catches the input under another spelling or a hard link; this is
    // checked only when the output already exists.
    if (stat(outputPath.c_str(), &outputStatus) == 0 && outputStatus.st_dev == inputStatus.st_dev
        && outputStatus.st_ino == inputStatus.st_ino) {
        return Error { "refusing to write over the input " + inQuotes(inputPath) };
    }
    // A readahead hint; its result is ignored, since a failure does not affect correctness.
    posix_fadvise(input.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    const std::string writeFailure =
        "cannot write " + inQuotes(outputPath) + " from " + inQuotes(inputPath) + ": ";
    auto temporary = TemporaryFile::create(outputPath, writeFailure);
    if (!temporary) {
        return temporary.error();
    }
    // The unique_ptr in temporary owns the file, so every early return below deletes the partial
    // output.
    TemporaryFile &file = *temporary.value();

    Job job(header, inputPath, writeFailure, progress);
    job.f = f;
    job.n = n;
    // At least one sample per block avoids division by zero; the count is rounded up, so n = 10
    // with 4 per block gives 3 blocks.
    job.blockSamples = std::max<std::int64_t>(1, settings.blockSamples);
    job.inputFd = input.get();
    job.outputFd = file.fd();
    job.blockCount = (job.n + job.blockSamples - 1) / job.blockSamples;

    // The header goes in at offset 0 before any worker writes after it.
    if (auto written = writeAll(
            file.fd(), header.hbuf.data(), std::int64_t(header.hbuf.size()), 0, writeFailure);
        !written) {
        return written.error();
    }
    runWorkers(job, workerCountFor(settings, job.blockCount));
    if (job.failed) {
        return job.firstError;
    }
    // The image ends with one 0 byte after the n samples, outside the data chunk.
    const std::uint8_t trailingZero = 0;
    // The byte sits at offset hbuf.size() + n, just past the last sample.
    if (auto written = writeAll(
            file.fd(), &trailingZero, 1, std::int64_t(header.hbuf.size()) + job.n, writeFailure);
        !written) {
        return written.error();
    }
    return file.commit(outputPath, writeFailure);
}

void installSignalCleanup()
{
    for (const int signalNumber : { SIGINT, SIGTERM, SIGHUP }) {
        struct sigaction action = {};
        action.sa_handler = removeTemporaryAndExit;
        sigemptyset(&action.sa_mask);
        // Handlers run with no signals added to their mask and no flags.
        sigaction(signalNumber, &action, nullptr);
    }
    // When the file size limit is exceeded, writes then fail with EFBIG and are reported as an
    // error, instead of the signal killing the process and leaving the temporary file behind.
    std::signal(SIGXFSZ, SIG_IGN);
}

} // namespace cli
