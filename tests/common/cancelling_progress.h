// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A WorkProgress that records every report and cancels the work at a chosen one, so that a test
// cancels a conversion surely in the middle of it.

#include "engine/work_progress.h"

#include <cstdint>
#include <utility>
#include <vector>

class CancellingProgress : public engine::WorkProgress
{
public:
    // Cancels at the `cancelAt`-th report (1 is the first); 0 never cancels.
    explicit CancellingProgress(int cancelAt = 0)
        : m_cancelAt(cancelAt)
    {
    }

    void report(std::int64_t done, std::int64_t total) noexcept override
    {
        WorkProgress::report(done, total);
        reports.emplace_back(done, total);
        percents.push_back(percent());
        if (static_cast<int>(reports.size()) == m_cancelAt)
            cancel();
    }

    // Each report's (done, total), and percent() right after it.
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    std::vector<int> percents;

private:
    int m_cancelAt = 0;
};
