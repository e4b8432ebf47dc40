// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Inside the convert library only: the one threaded driver of every conversion into a file, for
// the 8-bit header rule and the tape rule alike. Blocks of output frames go to a few workers in
// turn. Each worker reads the master frames of its block, in block order, converts the block on
// its own while the others read or convert theirs, and writes it, in block order again, so that
// reading, converting and writing overlap without a hand-over per block. The written part of the
// output is flushed to the disk as it grows.

#include "engine/atomic_file.h"
#include "engine/result.h"
#include "engine/work_progress.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <linux/magic.h>
#include <mutex>
#include <sys/vfs.h>
#include <system_error>
#include <thread>
#include <vector>

namespace convert::detail {

// At most this many workers convert at once: the reads and the writes of one conversion are one
// at a time, so more would only wait.
constexpr int maximumWorkers = 4;

// How many workers a conversion asking for `asked` gets: 0 asks for one per processor.
inline int workerCountFor(int asked)
{
    const int wanted = asked > 0 ? asked : static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(wanted, 1, maximumWorkers);
}

// What the driver shares with the front of a conversion.
struct BlockJob
{
    // Output frames in all; the cover of a block may lower it.
    std::int64_t n = 0;
    std::int64_t blockFrames = 0;
    // The workers (workerCountFor): worker w is numbered 0 <= w < workers. With 1, the calling
    // thread reads, converts and writes each block in turn.
    int workers = 1;
    int channels = 1;
    // Told the output frames written so far and n, on the calling thread.
    std::function<void(std::int64_t done, std::int64_t total)> progress;
    engine::WorkProgress *work = nullptr;
    // The output, whose written part is flushed to the disk, every writeBackBytes, while the
    // conversion goes on.
    engine::AtomicFile *outputFile = nullptr;
    std::int64_t writeBackBytes = std::int64_t(8) << 20;
};

using engine::Error;
using engine::Result;

// Flushes the written part of the output to the disk on a thread of its own while the conversion
// goes on, each time another job.writeBackBytes are written and the flush before is done. A disk
// that caches writes makes the final flush wait for every byte written since the last one, so
// flushing as the output grows leaves little for the flush before the commit. A failed flush is
// kept by the output, whose commit then fails.
class WriteBack
{
public:
    explicit WriteBack(const BlockJob &job)
        : m_output(job.outputFile)
        , m_step(std::max<std::int64_t>(1, job.writeBackBytes))
    {
        // A file system held in memory has nothing to flush.
        struct statfs where = {};
        if (m_output == nullptr
            || (fstatfs(m_output->fd(), &where) == 0
                && (where.f_type == TMPFS_MAGIC || where.f_type == RAMFS_MAGIC))) {
            return;
        }
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            // Quiet by design: without the thread, everything is flushed at the commit.
            m_thread = std::thread();
        }
    }

    ~WriteBack()
    {
        if (m_thread.joinable()) {
            {
                const std::lock_guard lock(m_mutex);
                m_stopping = true;
            }
            m_changed.notify_one();
            m_thread.join();
        }
    }

    WriteBack(const WriteBack &) = delete;
    WriteBack &operator=(const WriteBack &) = delete;

    // Told the bytes of the output now in its file.
    void written(std::int64_t bytes)
    {
        if (!m_thread.joinable()) {
            return;
        }
        {
            const std::lock_guard lock(m_mutex);
            if (bytes - m_asked < m_step) {
                return;
            }
            m_asked = bytes;
        }
        m_changed.notify_one();
    }

private:
    void run()
    {
        std::int64_t flushed = 0;
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_stopping || m_asked > flushed; });
            if (m_stopping) {
                return;
            }
            const std::int64_t asked = m_asked;
            lock.unlock();
            m_output->flushWritten();
            lock.lock();
            flushed = asked;
        }
    }

    engine::AtomicFile *m_output = nullptr;
    std::int64_t m_step = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::int64_t m_asked = 0;
    bool m_stopping = false;
    std::thread m_thread;
};

// The state the workers of one conversion share.
struct BlockTurns
{
    // Held while a block is claimed and its master frames are read: blocks are read in order.
    std::mutex reading;
    std::int64_t nextBlock = 0;

    // Guards everything below; `changed` is signalled when a block is written or work stops.
    std::mutex mutex;
    std::condition_variable changed;
    std::int64_t nextWrite = 0; // The block whose write is due.
    std::int64_t framesWritten = 0;
    std::int64_t total = 0; // n as the covers have found it.
    int running = 0; // Workers on threads of their own still at work.
    bool failed = false;
    Error error;
    // What a worker on a thread of its own threw, for the calling thread to throw again.
    std::exception_ptr thrown;
    // The frames last told to progress; used by the calling thread alone.
    std::int64_t reported = 0;
    // Set with `failed` or by a cancel: no worker starts another block.
    std::atomic<bool> stopping = false;

    void fail(Error reason)
    {
        {
            const std::lock_guard lock(mutex);
            if (!failed) {
                failed = true;
                error = std::move(reason);
            }
            stopping = true;
        }
        changed.notify_all();
    }
};

// Reports the frames written so far and looks whether the work is cancelled; returns false then.
inline bool reportProgress(
    BlockJob &job, std::int64_t done, std::int64_t total, std::int64_t &reported)
{
    // Told only as the count grows.
    if (job.progress && done > reported) {
        job.progress(done, total);
    }
    reported = std::max(reported, done);
    if (job.work != nullptr) {
        job.work->report(done, total);
        if (job.work->isCancelled()) {
            return false;
        }
    }
    return true;
}

// One worker: claims the next block, reads its frames, converts and writes it, until no block
// is left or the work stops. `reporting` when it runs alone on the calling thread.
template <typename Out, typename Cover, typename Convert, typename Write>
void convertBlocks(BlockJob &job, BlockTurns &turns, WriteBack &writeBack, int worker, Cover &cover,
    Convert &convert, Write &write, bool reporting)
{
    std::vector<Out> samples;
    for (;;) {
        // Alone on the calling thread, a report comes before each block.
        if (reporting && turns.nextBlock * job.blockFrames < job.n) {
            if (!reportProgress(job, turns.framesWritten, turns.total, turns.reported)) {
                turns.fail(engine::cancelledError());
                return;
            }
        }
        std::int64_t block = 0;
        std::int64_t firstOut = 0;
        std::int64_t lastOut = 0;
        {
            const std::lock_guard lock(turns.reading);
            if (turns.stopping) {
                return;
            }
            block = turns.nextBlock;
            firstOut = block * job.blockFrames;
            if (firstOut >= job.n) {
                return;
            }
            lastOut = std::min(job.n, firstOut + job.blockFrames);
            if (Result<void> covered = cover(worker, firstOut, lastOut); !covered) {
                turns.fail(covered.error());
                return;
            }
            ++turns.nextBlock;
            const std::lock_guard state(turns.mutex);
            turns.total = job.n;
        }
        if (firstOut >= lastOut) {
            return;
        }
        samples.resize(static_cast<std::size_t>((lastOut - firstOut) * job.channels));
        convert(worker, firstOut, lastOut, samples.data());
        {
            std::unique_lock lock(turns.mutex);
            turns.changed.wait(lock, [&] { return turns.nextWrite == block || turns.stopping; });
            if (turns.stopping) {
                return;
            }
        }
        // This worker's turn: the other workers wait for it before they write.
        Result<std::int64_t> written = write(samples.data(), lastOut - firstOut);
        if (!written) {
            turns.fail(written.error());
            return;
        }
        writeBack.written(written.value());
        {
            const std::lock_guard lock(turns.mutex);
            turns.framesWritten += lastOut - firstOut;
            ++turns.nextWrite;
        }
        turns.changed.notify_all();
    }
}

// Converts the whole master, block by block of output frames, on job.workers workers:
//  - `cover(worker, firstOut, lastOut)` makes the master frames that output frames
//    [firstOut, lastOut) read available to that worker. It is called for one block at a time, in
//    block order. It may shorten lastOut and job.n when the master turns out shorter, and fails
//    with the reason.
//  - `convert(worker, firstOut, lastOut, out)` writes the samples of those output frames to out,
//    while other workers read, convert or write. It must not throw.
//  - What cover or write throws (std::bad_alloc) stops the work and is thrown again here.
//  - `write(samples, frames)` writes a converted block, one at a time and in block order, and
//    gives the bytes of the output now in its file or the reason it failed.
// The calling thread tells progress to job.progress and job.work, and a cancel of job.work stops
// the work with engine::cancelledError(). When no thread can be started, the calling thread does
// all the work itself.
template <typename Out, typename Cover, typename Convert, typename Write>
Result<void> runBlocks(BlockJob &job, Cover cover, Convert convert, Write write)
{
    BlockTurns turns;
    turns.total = job.n;
    WriteBack writeBack(job);
    std::vector<std::thread> threads;
    if (job.workers > 1) {
        // As alone, a report comes before the first block, and a cancel then stops the work.
        if (!reportProgress(job, 0, job.n, turns.reported)) {
            return engine::cancelledError();
        }
        for (int worker = 0; worker < job.workers; ++worker) {
            try {
                {
                    const std::lock_guard lock(turns.mutex);
                    ++turns.running;
                }
                threads.emplace_back([&, worker] {
                    try {
                        convertBlocks<Out>(
                            job, turns, writeBack, worker, cover, convert, write, false);
                    } catch (...) {
                        turns.fail(engine::cancelledError());
                        const std::lock_guard lock(turns.mutex);
                        turns.thrown = std::current_exception();
                    }
                    {
                        const std::lock_guard lock(turns.mutex);
                        --turns.running;
                    }
                    turns.changed.notify_all();
                });
            } catch (const std::system_error &) {
                const std::lock_guard lock(turns.mutex);
                --turns.running;
                break;
            }
        }
    }
    if (threads.empty()) {
        convertBlocks<Out>(job, turns, writeBack, 0, cover, convert, write, true);
    } else {
        // The calling thread reports progress as blocks are written, when anyone listens.
        const bool listened = job.progress || job.work != nullptr;
        std::unique_lock lock(turns.mutex);
        for (;;) {
            turns.changed.wait(lock, [&] {
                return turns.running == 0 || (listened && turns.framesWritten > turns.reported);
            });
            const bool finished = turns.running == 0;
            const std::int64_t done = turns.framesWritten;
            const std::int64_t total = turns.total;
            lock.unlock();
            const bool going = reportProgress(job, done, total, turns.reported);
            lock.lock();
            if (!going && !turns.stopping) {
                lock.unlock();
                turns.fail(engine::cancelledError());
                lock.lock();
            }
            if (finished) {
                break;
            }
        }
        lock.unlock();
        for (std::thread &thread : threads) {
            thread.join();
        }
    }
    if (turns.thrown) {
        std::rethrow_exception(turns.thrown);
    }
    if (turns.failed) {
        return turns.error;
    }
    if (job.progress && job.n > turns.reported) {
        job.progress(job.n, job.n);
    }
    if (job.work != nullptr) {
        job.work->report(job.n, job.n);
    }
    return {};
}

} // namespace convert::detail
