// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Inside the convert library only: the one threaded driver of every conversion into a file, for
// the 8-bit header rule and the tape rule alike. This thread reads the master and converts each
// block of output frames with its second half on a thread of its own, while a writing thread
// writes the block before; the written part of the output is handed to the disk as it grows.

#include "engine/result.h"
#include "engine/work_progress.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>

namespace convert::detail {

// What the driver shares with the front of a conversion.
struct BlockJob
{
    // Output frames in all; the cover of a block may lower it.
    std::int64_t n = 0;
    std::int64_t blockFrames = 0;
    // Blocks of at least this many output frames are converted half on each of two threads.
    std::int64_t splitFrames = 0;
    int channels = 1;
    // Told the output frames written so far and n.
    std::function<void(std::int64_t done, std::int64_t total)> progress;
    engine::WorkProgress *work = nullptr;
    // The output's descriptor, for the write-back.
    int outputFd = -1;
    // The part of the output already handed to the disk.
    std::int64_t flushedBytes = 0;
};

using engine::Error;
using engine::Result;

// How much written output is handed to the disk at a time.
constexpr std::int64_t writeBackBytes = std::int64_t(8) << 20;

// Starts the disk writes of the first `written` bytes of the output, while the conversion goes
// on, so that the flush before the commit finds little left to do.
inline void startWriteBack(BlockJob &job, std::int64_t written)
{
    if (written - job.flushedBytes >= writeBackBytes) {
        // Quiet by design: a hint; the flush before the commit reports any failure.
        sync_file_range(
            job.outputFd, job.flushedBytes, written - job.flushedBytes, SYNC_FILE_RANGE_WRITE);
        job.flushedBytes = written;
    }
}

// Runs the second half of each block's conversion on a thread of its own while the caller
// runs the first, so that the tape rule uses two processors. On a single processor, or when no
// thread can be started, the caller runs both halves.
class HalfConverter
{
public:
    HalfConverter()
    {
        if (std::thread::hardware_concurrency() < 2) {
            return;
        }
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            m_thread = std::thread();
        }
    }

    ~HalfConverter()
    {
        if (m_thread.joinable()) {
            m_job = nullptr;
            m_start.release();
            m_thread.join();
        }
    }

    HalfConverter(const HalfConverter &) = delete;
    HalfConverter &operator=(const HalfConverter &) = delete;

    // Runs job(0) on this thread and job(1) on the other, and returns when both are done.
    // `job` must not throw.
    void runBoth(const std::function<void(int)> &job)
    {
        if (!m_thread.joinable()) {
            job(0);
            job(1);
            return;
        }
        m_job = &job;
        m_start.release();
        job(0);
        m_done.acquire();
    }

private:
    void run()
    {
        for (;;) {
            m_start.acquire();
            if (m_job == nullptr) {
                return;
            }
            (*m_job)(1);
            m_done.release();
        }
    }

    std::binary_semaphore m_start { 0 };
    std::binary_semaphore m_done { 0 };
    const std::function<void(int)> *m_job = nullptr;
    std::thread m_thread;
};

// Converted blocks on their way from the converting thread to the writing thread.
template <typename Out> struct BlockQueue
{
    struct Slot
    {
        std::vector<Out> samples;
        std::int64_t frames = 0;
        bool full = false;
    };

    std::mutex mutex;
    std::condition_variable changed;
    Slot slots[2];
    bool finished = false; // No more blocks will come.
    bool failed = false; // A write failed; the writer has stopped.
    std::int64_t framesWritten = 0;
    Error error;
};

// Writes the queue's blocks in order until it is finished or a write fails.
template <typename Out, typename Write>
void writeBlocks(BlockJob &job, BlockQueue<Out> &queue, Write &write)
{
    for (std::size_t k = 0;; ++k) {
        auto &slot = queue.slots[k % 2];
        {
            std::unique_lock lock(queue.mutex);
            queue.changed.wait(lock, [&] { return slot.full || queue.finished; });
            if (!slot.full) {
                return;
            }
        }
        Result<std::int64_t> written = write(slot.samples.data(), slot.frames);
        if (written) {
            startWriteBack(job, written.value());
        }
        {
            const std::lock_guard lock(queue.mutex);
            slot.full = false;
            if (!written) {
                queue.failed = true;
                queue.error = written.error();
            } else {
                queue.framesWritten += slot.frames;
            }
        }
        queue.changed.notify_all();
        if (!written) {
            return;
        }
    }
}

// Converts the whole master, block by block of output frames: this thread makes the master
// frames of each block readable (`cover(firstOut, lastOut)`, which may shorten lastOut and
// job.n when the master turns out shorter, and fails with the reason) and converts the block
// (`convert(firstOut, lastOut, out)` writes the samples of output frames [firstOut, lastOut)
// to out; it must not throw), with the block's second half converted on a thread of its own,
// while a third thread writes the block before (`write(samples, frames)`, which gives the
// bytes of the output now in its file or the reason it failed), so that reading, converting
// and writing overlap. Without a writing thread, the blocks are written in turn on this one.
// Progress is told to job.progress and job.work, and a cancel of job.work stops it with
// engine::cancelledError().
template <typename Out, typename Cover, typename Convert, typename Write>
Result<void> runBlocks(BlockJob &job, Cover cover, Convert convert, Write write)
{
    BlockQueue<Out> queue;
    HalfConverter halves;
    std::thread writer;
    try {
        writer = std::thread([&] { writeBlocks<Out>(job, queue, write); });
    } catch (const std::system_error &) {
        writer = std::thread();
    }
    Result<void> result;
    std::int64_t reported = 0;
    std::size_t k = 0;
    for (std::int64_t firstOut = 0; firstOut < job.n; firstOut += job.blockFrames, ++k) {
        std::int64_t lastOut = std::min(job.n, firstOut + job.blockFrames);
        auto &slot = queue.slots[writer.joinable() ? k % 2 : 0];
        std::int64_t framesWritten = 0;
        {
            std::unique_lock lock(queue.mutex);
            queue.changed.wait(lock, [&] { return !slot.full || queue.failed; });
            if (queue.failed) {
                break;
            }
            framesWritten = queue.framesWritten;
        }
        // Told only as the count grows: a block may be read before the writer has finished
        // another.
        if (job.progress && framesWritten > reported) {
            job.progress(framesWritten, job.n);
            reported = framesWritten;
        }
        if (job.work != nullptr) {
            job.work->report(framesWritten, job.n);
            if (job.work->isCancelled()) {
                result = engine::cancelledError();
                break;
            }
        }
        if (Result<void> covered = cover(firstOut, lastOut); !covered) {
            result = covered.error();
            break;
        }
        if (firstOut >= lastOut) {
            break;
        }
        slot.frames = lastOut - firstOut;
        slot.samples.resize(static_cast<std::size_t>(slot.frames * job.channels));
        if (slot.frames >= job.splitFrames) {
            const std::int64_t middle = firstOut + slot.frames / 2;
            halves.runBoth([&](int half) {
                const std::int64_t from = half == 0 ? firstOut : middle;
                const std::int64_t to = half == 0 ? middle : lastOut;
                convert(from, to,
                    slot.samples.data()
                        + static_cast<std::size_t>((from - firstOut) * job.channels));
            });
        } else {
            convert(firstOut, lastOut, slot.samples.data());
        }
        if (!writer.joinable()) {
            Result<std::int64_t> written = write(slot.samples.data(), slot.frames);
            if (!written) {
                result = written.error();
                break;
            }
            startWriteBack(job, written.value());
            continue;
        }
        {
            const std::lock_guard lock(queue.mutex);
            slot.full = true;
        }
        queue.changed.notify_all();
    }
    if (writer.joinable()) {
        {
            const std::lock_guard lock(queue.mutex);
            queue.finished = true;
        }
        queue.changed.notify_all();
        writer.join();
        if (result && queue.failed) {
            result = queue.error;
        }
    }
    if (result && job.progress && job.n > reported) {
        job.progress(job.n, job.n);
    }
    if (result && job.work != nullptr) {
        job.work->report(job.n, job.n);
    }
    return result;
}

} // namespace convert::detail
