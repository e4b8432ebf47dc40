// SPDX-License-Identifier: GPL-3.0-or-later
#include "work_progress.h"

#include <algorithm>

namespace engine {

void WorkProgress::setShare(int first, int last) noexcept
{
    m_first.store(std::clamp(first, 0, 100), std::memory_order_relaxed);
    m_last.store(std::clamp(last, first, 100), std::memory_order_relaxed);
}

void WorkProgress::report(std::int64_t done, std::int64_t total) noexcept
{
    if (total <= 0)
        return;
    const int first = m_first.load(std::memory_order_relaxed);
    const int last = m_last.load(std::memory_order_relaxed);
    const std::int64_t clamped = std::clamp<std::int64_t>(done, 0, total);
    // In double: done * 100 would overflow for counts past 2^56.
    const auto share = static_cast<int>(static_cast<double>(clamped) * (last - first) / total);
    // Rounding down never reaches the end of the step before its last unit.
    const int percent =
        clamped == total ? last : std::min(first + share, std::max(first, last - 1));
    m_percent.store(percent, std::memory_order_relaxed);
}

Error cancelledError()
{
    return Error { "the conversion was cancelled", ErrorKind::Cancelled };
}

} // namespace engine
