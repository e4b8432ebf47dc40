// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/work_progress.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>

namespace {

// The largest int64, so two cases check that scaling done over total stays exact at the type's
// limit, where huge - 1 of huge must not round up to 100.
constexpr std::int64_t huge = std::numeric_limits<std::int64_t>::max();

} // namespace

TEST(WorkProgress, PercentIsRoundedDownAndFullOnlyAtTheEnd)
{
    struct Case
    {
        const char *name;
        int first;
        int last;
        std::int64_t done;
        std::int64_t total;
        int expected;
    };
    // Each expected value is first + floor((last - first) * done / total), clamped to the share;
    // e.g. 7 of 8 in 50..100 gives 50 + 43.75, so 93, and 99 of 100 in 40..41 gives 40.
    const Case cases[] = {
        { "nothing done", 0, 100, 0, 1000, 0 },
        { "a third", 0, 100, 1, 3, 33 },
        { "all but one of many stays below 100", 0, 100, 999'999, 1'000'000, 99 },
        { "all", 0, 100, 7, 7, 100 },
        { "past the total counts as all", 0, 100, 9, 7, 100 },
        { "below zero counts as nothing", 0, 100, -5, 7, 0 },
        { "counts past 2^56 do not overflow", 0, 100, huge / 2, huge, 50 },
        { "all but one of 2^63 - 1 stays below 100", 0, 100, huge - 1, huge, 99 },
        { "first half of a step in the first half", 0, 50, 1, 2, 25 },
        { "end of the first of two steps", 0, 50, 2, 2, 50 },
        { "start of the second step", 50, 100, 0, 8, 50 },
        { "most of the second step", 50, 100, 7, 8, 93 },
        { "end of the second step", 50, 100, 8, 8, 100 },
        { "all but one of a step of one percent", 40, 41, 99, 100, 40 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object per case, so no earlier report or share carries over.
        engine::WorkProgress progress;
        progress.setShare(c.first, c.last);
        progress.report(c.done, c.total);
        EXPECT_EQ(progress.percent(), c.expected);
    }
}

TEST(WorkProgress, NoTotalRecordsNothing)
{
    engine::WorkProgress progress;
    EXPECT_EQ(progress.percent(), 0);
    progress.report(3, 10);
    // A total of zero or below is ignored, so the 30 from 3 of 10 stands.
    progress.report(5, 0);
    progress.report(5, -1);
    EXPECT_EQ(progress.percent(), 30);
}

TEST(WorkProgress, CancelStaysAndIsAnErrorOfItsOwnKind)
{
    engine::WorkProgress progress;
    EXPECT_FALSE(progress.isCancelled());
    progress.cancel();
    // A report after cancel must not clear the cancelled flag.
    progress.report(1, 2);
    EXPECT_TRUE(progress.isCancelled());

    const engine::Error cancelled = engine::cancelledError();
    EXPECT_EQ(cancelled.kind, engine::ErrorKind::Cancelled);
    EXPECT_TRUE(engine::isCancellation(cancelled));
    // A cancellation names no file, unlike errors such as a failed write.
    EXPECT_TRUE(cancelled.path.empty());
    EXPECT_FALSE(
        engine::isCancellation(engine::Error { "cannot write", engine::ErrorKind::Write }));
}
