// The progress a sync shows: a job's figures and the line they make, as
// tables, without a service.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "JobProgress.h"
#include "Progress.h"
#include "TimeLeft.h"

namespace {

const uint64_t kMiB = 1 << 20;

// The time left: the bytes not done (equal or written; not what was only
// read ahead of the limit) at the pace the done ones came at by the client's
// clock; shown as a countdown that never runs backwards, and as nothing
// once it has run out with bytes left.
TEST(SyncProgress, TheTimeLeftIsReckonedFromTheBytesDoneAndNeverRunsBackwards)
{
    struct Look {
        double seconds;
        uint64_t doneMiB;
        double left;  // below 0: not shown
    };
    struct Case {
        const char* what;
        std::vector<Look> looks;  // of a range of 100 MiB
    } cases[] = {
        {"a whole copy at its limit of 4 MiB/s: the rest at that pace",
         {{0, 0, -1}, {1, 4, 24}, {2, 8, 23}, {10, 40, 15}, {20, 80, 5}}},
        {"nothing done yet: no pace, nothing shown", {{0, 0, -1}, {1, 0, -1}, {5, 0, -1}}},
        {"equal blocks first, then blocks copied at a limit: the estimate grows, the countdown goes on",
         {{0, 0, -1}, {1, 50, 1}, {1.5, 51, 0.5}, {1.8, 52, 0.2}, {2.5, 53, -1}, {3, 54, 46 * 3.0 / 54}}},
        {"counted down while the pace held: each estimate below the last",
         {{0, 0, -1}, {2, 10, 18}, {4, 30, (70.0 / 30) * 4}}},
        {"the whole range done", {{0, 0, -1}, {1, 100, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TimeLeft left;
        double shown = -1, shownAt = 0;
        for (const Look& l : c.looks) {
            SCOPED_TRACE(testing::Message() << "at " << l.seconds << " s");
            const double now = left.at(l.seconds, l.doneMiB * kMiB, 100 * kMiB);
            EXPECT_NEAR(l.left, now, 1e-9);
            // Never above the last one shown, less the time since.
            if (now >= 0 && shown >= 0) {
                EXPECT_LE(now, shown - (l.seconds - shownAt) + 1e-9);
            }
            shown = now;
            shownAt = l.seconds;
        }
    }
}

// The limit on the progress line, in the unit that shows it.
TEST(SyncProgress, TheLimitShowsInAUnitThatDoesNotRoundItAway)
{
    const struct {
        uint64_t maxRate;
        const char* text;
    } cases[] = {
        {8 << 20, "limit 8.0 MB/s"},   {104858, "limit 0.1 MB/s"}, {104857, "limit 102.4 KiB/s"},
        {1024, "limit 1.0 KiB/s"},     {103, "limit 0.1 KiB/s"},   {102, "limit 102 B/s"},
        {1, "limit 1 B/s"},
    };
    JobStatus st;
    st.state = JobState::Running;
    for (const auto& c : cases) {
        const std::vector<ProgressExtra> extras = jobFigures(st, "Running", -1, c.maxRate).extras;
        ASSERT_FALSE(extras.empty());
        EXPECT_EQ(c.text, extras.back().text) << c.maxRate;
    }
    EXPECT_EQ("copied 0 B", jobFigures(st, "Running", -1, 0).extras.back().text) << "no limit, no limit field";
}

TEST(SyncProgress, ALineFitsTheTerminalByLeavingOutTheLeastUsefulFields)
{
    ProgressFigures f;
    f.label = "Running";
    f.done = 3 << 20;
    f.total = 16 << 20;
    f.currentMBs = 10.9;
    f.averageMBs = 12.5;
    f.secondsLeft = 65;
    f.extras = {{"equal 2.0 MiB", 2}, {"copied 16.0 KiB", 3}, {"limit 8.0 MB/s", 0}};
    const std::string full = "Running    18.8%  3.0 of 16.0 MiB  10.9 MB/s now  12.5 MB/s avg  1m05s left"
                             "  equal 2.0 MiB  copied 16.0 KiB  limit 8.0 MB/s";
    EXPECT_EQ(full, progressText(f, 0));
    EXPECT_EQ(full, progressText(f, full.size() + 1));
    struct Case {
        size_t width;
        std::string line;
    };
    const std::vector<Case> cases = {
        {full.size(), "Running    18.8%  3.0 of 16.0 MiB  10.9 MB/s now  12.5 MB/s avg  1m05s left"
                      "  equal 2.0 MiB  copied 16.0 KiB"},
        {80, "Running    18.8%  3.0 of 16.0 MiB  10.9 MB/s now  1m05s left  copied 16.0 KiB"},
        {60, "Running    18.8%  3.0 of 16.0 MiB  1m05s left"},
        {40, "Running    18.8%  3.0 of 16.0 MiB"},
        {20, "Running    18.8%"},
        {10, "Running  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        std::string line = progressText(f, c.width);
        EXPECT_EQ(c.line, line);
        EXPECT_LT(line.size(), c.width);
    }
}

}  // namespace
