// Whose clock a job's time comes from, as a table: the run's own from
// set-up to final state; for a job taken over the service's report, or
// what the run itself saw; "ended before" when nothing tells it.
#include <gtest/gtest.h>

#include "JobTime.h"

namespace {

TEST(JobTime, AJobsTimeIsTheClientsOrTheReportsNeverAnEarlyStop)
{
    const double t = 1767400000;
    struct Row {
        const char* what;
        JobClock clock;
        double seconds;
        double endedBefore;
    } rows[] = {
        {"this run's job: set-up to the final state it saw", {false, t, 0, 0, 0, false, t + 7.4}, 7.4, 0},
        {"this run's job: the report's times do not replace its own", {false, t, t + 1, t + 3, 0, false, t + 7.4},
         7.4, 0},
        {"taken over: the report's start and end", {true, 0, t - 5, t + 2.4, t, true, t + 3}, 7.4, 0},
        {"taken over, seen running: the report's start to the end it saw", {true, 0, t - 5, 0, t, true, t + 2.4},
         7.4, 0},
        {"taken over, ended when first seen, the report's times", {true, 0, t - 9, t - 1.6, t, false, t}, 7.4, 0},
        {"taken over, ended when first seen, no times: ended before then", {true, 0, 0, 0, t, false, t}, -1, t},
        {"taken over, seen running, no start: unknown", {true, 0, 0, 0, t, true, t + 3}, -1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const JobTime got = jobTime(row.clock);
        EXPECT_NEAR(row.seconds, got.seconds, 1e-6);
        EXPECT_EQ(row.endedBefore, got.endedBefore);
    }
}

}  // namespace
