// Whose clock the time of a job taken over comes from, as a table: the
// service's report, or what the run itself saw; "ended before" when nothing
// tells it. (A job the run set up is timed by the watch step.)
#include <gtest/gtest.h>

#include "JobTime.h"

namespace {

TEST(JobTime, AJobTakenOverIsTimedByTheReportOrWhatTheRunSawNeverAnEarlyStop)
{
    const double t = 1767400000;
    struct Row {
        const char* what;
        JobClock clock;
        double seconds;
        double endedBefore;
    } rows[] = {
        {"the report's start and end", {t - 5, t + 2.4, t, true, t + 3}, 7.4, 0},
        {"seen running, a report without its end: its start to the end this run saw", {t - 5, 0, t, true, t + 2.4},
         7.4, 0},
        {"ended when first seen, the report's times", {t - 9, t - 1.6, t, false, t}, 7.4, 0},
        {"ended when first seen, no times: ended before then", {0, 0, t, false, t}, -1, t},
        {"seen running, no start: unknown", {0, 0, t, true, t + 3}, -1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const JobTime got = jobTime(row.clock);
        EXPECT_NEAR(row.seconds, got.seconds, 1e-6);
        EXPECT_EQ(row.endedBefore, got.endedBefore);
    }
}

}  // namespace
