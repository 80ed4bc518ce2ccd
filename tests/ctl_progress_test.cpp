// The progress a sync shows: a job's figures and the line they make, as
// tables, without a service.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "JobProgress.h"
#include "Progress.h"

namespace {

const uint64_t kMiB = 1 << 20;

// The time left under a limit: a whole copy reads every block from the
// source, so it goes no faster than the limit, whatever its average says in
// its first moments (when the buffers filled at once count); compare mode
// reads only the blocks that differ, so its average stands.
TEST(SyncProgress, AWholeCopysTimeLeftIsReckonedAtItsLimitAtMost)
{
    struct Case {
        bool microscan;
        double average;  // MB/s
        uint64_t maxRate;
        double secondsLeft;
    } cases[] = {
        {false, 1600, 60 << 20, 590.0 / 60},  // early: the buffers count
        {false, 40, 60 << 20, 590.0 / 40},    // slower than the limit
        {false, 1600, 0, 590.0 / 1600},
        {true, 1600, 60 << 20, 590.0 / 1600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.microscan << " " << c.average << " " << c.maxRate);
        JobStatus st;
        st.state = JobState::Running;
        st.length = 600 * kMiB;
        st.readLocalSize = 10 * kMiB;
        st.averageSpeed = c.average;
        st.microscan = c.microscan;
        EXPECT_NEAR(c.secondsLeft, jobFigures(st, "Running", -1, c.maxRate).secondsLeft, 1e-9);
    }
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
