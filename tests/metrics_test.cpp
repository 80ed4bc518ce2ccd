// The metrics file as runs write it, without a service: a run's heartbeats
// leave the pair's last run as it was, its end replaces it, and the
// success's pass start and time are kept by runs that do not succeed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "Metrics.h"
#include "support/Harness.h"

using namespace tvxtest;

namespace {

// The value of `family`'s sample of pair "p" in the metrics file `path`;
// "" when it has none.
std::string sample(const std::string& path, const std::string& family)
{
    const std::string text = readFile(path);
    const std::string head = "\n" + family + "{pair=\"p\"";
    const size_t at = text.find(head);
    if (at == std::string::npos) return "";
    const size_t end = text.find('\n', at + 1);
    const std::string line = text.substr(at + 1, end - at - 1);
    return line.substr(line.rfind(' ') + 1);
}

PairMetrics run(int exitCode, double start, double end, double passStart)
{
    PairMetrics r;
    r.pair = "p";
    r.result = exitCode == 0 ? "completed" : "failed";
    r.exitCode = exitCode;
    r.start = start;
    r.end = end;
    r.passStart = passStart;
    r.staleAfterSeconds = 129600;
    return r;
}

TEST(Metrics, HeartbeatsShowTheRunInProgressAndKeepTheLastRunUntilItsEnd)
{
    const TempDir dir;
    const std::string path = dir.file("m.prom");
    std::string error;
    LiveRecord live;
    live.pair = "p";
    live.waiting = true;
    live.now = 1000;
    live.staleAfterSeconds = 129600;

    // A pair's first run: its live lines only; no success to speak of yet.
    ASSERT_TRUE(writeLiveMetrics(path, live, &error)) << error;
    EXPECT_EQ("1", sample(path, "tvxsync_run_in_progress"));
    EXPECT_EQ("1", sample(path, "tvxsync_run_waiting"));
    EXPECT_EQ("1000.000", sample(path, "tvxsync_run_heartbeat_timestamp_seconds"));
    EXPECT_EQ("129600", sample(path, "tvxsync_stale_after_seconds"));
    EXPECT_EQ("", sample(path, "tvxsync_last_success_timestamp_seconds"));

    // Its end: 60 s, 20 of them waiting; a success of the pass begun at 990.
    PairMetrics first = run(0, 980, 1040, 990);
    first.waitSeconds = 20;
    first.doneBytes = 4096;
    ASSERT_TRUE(writeMetrics(path, first, &error)) << error;
    EXPECT_EQ("0", sample(path, "tvxsync_run_in_progress"));
    EXPECT_EQ("0", sample(path, "tvxsync_run_waiting"));
    EXPECT_EQ("4096", sample(path, "tvxsync_run_done_bytes"));
    EXPECT_EQ("40.000", sample(path, "tvxsync_last_run_duration_seconds"));
    EXPECT_EQ("20.000", sample(path, "tvxsync_last_run_wait_seconds"));
    EXPECT_EQ("1040.000", sample(path, "tvxsync_last_success_timestamp_seconds"));
    EXPECT_EQ("990.000", sample(path, "tvxsync_last_success_pass_start_timestamp_seconds"));

    // The next run's heartbeat: the last run is still the first.
    live.waiting = false;
    live.doneBytes = 512;
    live.now = 2000;
    ASSERT_TRUE(writeLiveMetrics(path, live, &error)) << error;
    EXPECT_EQ("1", sample(path, "tvxsync_run_in_progress"));
    EXPECT_EQ("0", sample(path, "tvxsync_run_waiting"));
    EXPECT_EQ("512", sample(path, "tvxsync_run_done_bytes"));
    EXPECT_EQ("1", sample(path, "tvxsync_last_run_success"));
    EXPECT_EQ("40.000", sample(path, "tvxsync_last_run_duration_seconds"));
    EXPECT_EQ("1040.000", sample(path, "tvxsync_last_success_timestamp_seconds"));
}

TEST(Metrics, TheLastSuccessKeepsThePassStartOfTheLastPassKnownComplete)
{
    struct Row {
        const char* what;
        int exitCode;
        double passStart;  // of the second run (0 unknown)
        const char* success;
        const char* passStarted;
    } rows[] = {
        {"a success of its own pass", 0, 3000, "3100.000", "3000.000"},
        {"a success of a pass begun long before", 0, 1500, "3100.000", "1500.000"},
        // An earlier completed pass's start is still true of the destination.
        {"a success of a pass of unknown start", 0, 0, "3100.000", "990.000"},
        {"a failure", 1, 3000, "1040.000", "990.000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const TempDir dir;
        const std::string path = dir.file("m.prom");
        std::string error;
        ASSERT_TRUE(writeMetrics(path, run(0, 980, 1040, 990), &error)) << error;
        ASSERT_TRUE(writeMetrics(path, run(row.exitCode, 3000, 3100, row.passStart), &error)) << error;
        EXPECT_EQ(row.success, sample(path, "tvxsync_last_success_timestamp_seconds"));
        EXPECT_EQ(row.passStarted, sample(path, "tvxsync_last_success_pass_start_timestamp_seconds"));
    }
    // A pair that never succeeded has both, 0.
    const TempDir dir;
    const std::string path = dir.file("m.prom");
    std::string error;
    ASSERT_TRUE(writeMetrics(path, run(1, 980, 1040, 990), &error)) << error;
    EXPECT_EQ("0", sample(path, "tvxsync_last_success_timestamp_seconds"));
    EXPECT_EQ("0", sample(path, "tvxsync_last_success_pass_start_timestamp_seconds"));
}

// A writer that holds the directory's lock and never lets go (a tvxSyncCtl
// stopped in the middle of its write) costs the others a bounded wait, not
// their run: the write gives up with a sentence that says why, and the file
// stays as it was.
TEST(Metrics, AWriterThatNeverLetsGoOfTheDirectoryIsWaitedForWithinABound)
{
    const TempDir dir;
    const std::string path = dir.file("m.prom");
    std::string error;
    ASSERT_TRUE(writeMetrics(path, run(0, 10, 20, 5), &error)) << error;
    const std::string before = readFile(path);
    const int holder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_LE(0, holder);
    ASSERT_EQ(0, ::flock(holder, LOCK_EX));
    auto write = std::async(std::launch::async, [&] {
        std::string why;
        const bool wrote = writeMetrics(path, run(1, 30, 40, 0), &why);
        return wrote ? std::string("written") : why;
    });
    const bool ended = write.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ::close(holder);  // lets a write that still waits go on, so the test ends
    ASSERT_TRUE(ended) << "the write still waits for the lock after 60 s";
    const std::string why = write.get();
    EXPECT_EQ("another writer of " + dir.path() + " has held its lock for more than 30 s (a tvxSyncCtl that is " +
                  "stopped keeps it until it is continued); " + path + " was not written",
              why);
    EXPECT_EQ(before, readFile(path));
}

}  // namespace
