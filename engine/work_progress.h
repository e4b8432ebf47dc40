// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A long conversion and the thread that waits for it share one WorkProgress: the conversion
// reports how far it has come and looks, between blocks, whether it should stop; the waiting
// thread reads the one and asks for the other. Every function may be called from any thread.

#include "result.h"

#include <atomic>
#include <cstdint>

namespace engine {

class WorkProgress
{
public:
    WorkProgress() = default;
    WorkProgress(const WorkProgress &) = delete;
    WorkProgress &operator=(const WorkProgress &) = delete;
    virtual ~WorkProgress() = default;

    // Asks the work to stop at its next check. Cannot be taken back.
    void cancel() noexcept { m_cancelled.store(true, std::memory_order_relaxed); }
    bool isCancelled() const noexcept { return m_cancelled.load(std::memory_order_relaxed); }

    // Work done in steps (convert, then write) gives each step a share of the whole: the reports
    // that follow fill the percentages from `first` to `last` (0 <= first <= last <= 100). The
    // whole work, 0 to 100, until this is called.
    void setShare(int first, int last) noexcept;
    // Records that `done` of `total` units of the current step are done (0 <= done <= total). A
    // total of 0 or less records nothing. Called by the work between its checks of isCancelled();
    // a test overrides it to act while the work is surely under way.
    virtual void report(std::int64_t done, std::int64_t total) noexcept;
    // How far the work has come, in whole percent rounded down: 0 before the first report, 100
    // only once every unit of a step that ends at 100 is done.
    int percent() const noexcept { return m_percent.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_cancelled = false;
    std::atomic<int> m_percent = 0;
    std::atomic<int> m_first = 0;
    std::atomic<int> m_last = 100;
};

// The Error of work that stopped because it was cancelled: ErrorKind::Cancelled, naming no file.
Error cancelledError();

// True when `error` says the work was cancelled rather than failed.
inline bool isCancellation(const Error &error)
{
    return error.kind == ErrorKind::Cancelled;
}

} // namespace engine
