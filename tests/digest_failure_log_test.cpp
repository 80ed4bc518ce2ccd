// DigestFailureLog: a failure that repeats is written once per window and
// at most once a second, with the count of those left out; the first
// failure of a run and the first success after it are always written; every
// failed command is counted exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "DigestFailureLog.h"

namespace {

using Clock = DigestFailureLog::Clock;
using std::chrono::milliseconds;

const char kDown[] = "host status 0x0e (transport disrupted)";

// A failure of the window of 128 blocks of 128 sectors from block `block`.
DigestFailure at(DWORD block, const std::string& cause = kDown) { return DigestFailure{block * 128, 128, cause}; }

// The failed commands the lines count: one per failure line, and N for
// each "and N more".
unsigned long long counted(const std::vector<std::string>& lines)
{
    static const std::regex more("and ([0-9,]+) more digest commands failed the same way");
    unsigned long long n = 0;
    for (const std::string& l : lines) {
        if (l.rfind("Digest command failed for ", 0) == 0) ++n;
        std::smatch m;
        if (std::regex_search(l, m, more)) n += std::stoull(std::regex_replace(m[1].str(), std::regex(","), ""));
    }
    return n;
}

TEST(DigestFailureLog, AFailureThatRepeatsIsWrittenOncePerWindowAndSecond)
{
    DigestFailureLog log("/dev/sdb");
    std::vector<std::string> lines;
    const Clock::time_point t0 = Clock::now();
    // A storage server gone mid-job: every block's own command fails, 1000
    // blocks a second, for 3 seconds (3000 commands, windows of 128 blocks).
    for (DWORD b = 0; b < 3000; ++b) log.failed(at(b), t0 + milliseconds(b), &lines);
    // It answers again.
    log.answered(3000 * 128, &lines);
    log.finish(&lines);

    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ("Digest command failed for /dev/sdb, sectors 0 to 16383: host status 0x0e (transport disrupted).",
              lines[0]);
    // Seconds 1 and 2 each write one line, in a window of its own, counting
    // those left out since the line before.
    EXPECT_EQ("Digest command failed for /dev/sdb, sectors 128000 to 144383: host status 0x0e (transport "
              "disrupted); and 999 more digest commands failed the same way since the last line.",
              lines[1]);
    EXPECT_EQ("Digest command failed for /dev/sdb, sectors 256000 to 272383: host status 0x0e (transport "
              "disrupted); and 999 more digest commands failed the same way since the last line.",
              lines[2]);
    EXPECT_EQ("... and 999 more digest commands failed the same way for /dev/sdb, the last for sectors 383872 to "
              "400255.",
              lines[3]);
    EXPECT_EQ("Digest commands for /dev/sdb answer again from sector 384000, after 3,000 failed.", lines[4]);
    EXPECT_EQ(5u, lines.size());
    EXPECT_EQ(3000u, counted(lines));
}

TEST(DigestFailureLog, WithinOneWindowOnlyTheFirstIsWrittenHoweverSlow)
{
    DigestFailureLog log("/dev/sdb");
    std::vector<std::string> lines;
    const Clock::time_point t0 = Clock::now();
    // Timed-out commands, a minute apart, all inside the first window.
    for (DWORD b = 0; b < 16; ++b) log.failed(at(b, "host status 0x03 (command timed out)"), t0 + b * milliseconds(60000), &lines);
    log.finish(&lines);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("... and 15 more digest commands failed the same way for /dev/sdb, the last for sectors 1920 to 18303.",
              lines[1]);
    EXPECT_EQ(16u, counted(lines));
}

TEST(DigestFailureLog, AnotherCauseStartsARunOfItsOwn)
{
    DigestFailureLog log("/dev/sdb");
    std::vector<std::string> lines;
    const Clock::time_point t0 = Clock::now();
    log.failed(at(0, "CHECK CONDITION, sense key 0x6 UNIT ATTENTION, ASC 0x29 ASCQ 0x00"), t0, &lines);
    log.failed(at(1, "the device sent 1024 of 2048 bytes"), t0, &lines);
    log.failed(at(2, "the device sent 1024 of 2048 bytes"), t0, &lines);
    log.failed(at(3, "CHECK CONDITION, sense key 0x6 UNIT ATTENTION, ASC 0x29 ASCQ 0x00"), t0, &lines);
    ASSERT_EQ(4u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("UNIT ATTENTION"));
    EXPECT_NE(std::string::npos, lines[1].find("1024 of 2048"));
    EXPECT_EQ("... and 1 more digest commands failed the same way for /dev/sdb, the last for sectors 256 to 16639.",
              lines[2]);
    EXPECT_NE(std::string::npos, lines[3].find("UNIT ATTENTION"));
    // One failure and then success: one line each, as before.
    lines.clear();
    DigestFailureLog once("/dev/sdc");
    once.failed(at(128), t0, &lines);
    once.answered(129 * 128, &lines);
    once.answered(257 * 128, &lines);
    once.finish(&lines);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("Digest commands for /dev/sdc answer again from sector 16512, after 1 failed.", lines[1]);
}

TEST(DigestFailureLog, CountsAreGroupedByThousands)
{
    EXPECT_EQ("0", groupedCount(0));
    EXPECT_EQ("999", groupedCount(999));
    EXPECT_EQ("1,000", groupedCount(1000));
    EXPECT_EQ("16,777,216", groupedCount(16777216));
}

}  // namespace
