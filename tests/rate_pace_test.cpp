// The rate limit's pace on a real job, through the service's socket: each
// block is read at its own turn, never held back for the turns of the
// blocks behind it in its run. A whole copy at 1 KiB/s of 4 KiB blocks with
// 16 buffers has every block of its range waiting in the remote read
// stage's queue from the first moments on; one block a turn means
// ReadRemoteSize grows by 4 KiB every 4 s from the start, and a destination
// that fills is found when it fills (a run of all that waits would read
// nothing for a minute, then 64 KiB at once, and fail only then).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/Client.h"
#include "support/Devices.h"
#include "support/Harness.h"
#include "support/Launchers.h"

using namespace tvxtest;
using std::chrono::milliseconds;

namespace {

using Clock = std::chrono::steady_clock;

TEST(RatePaceTest, ALowRateReadsBlockByBlockAndAFullDestinationIsFoundWhenItFills)
{
    TVX_REQUIRE_PRIVATE_TMP();
    TempDir dir;
    writeFile(dir.file("src.img"), randomBytes(64 << 10, 3));
    // Room for three blocks of the destination, and no more.
    Mount full("-t tmpfs -o size=12k tmpfs", dir.file("full"));
    ASSERT_TRUE(full.ok());
    const std::string dest = dir.file("full") + "/dest.img";
    writeFile(dest, "");
    StorageEmu emu({dir.file("src.img")}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    Service svc;
    ASSERT_TRUE(svc.ok());
    enableLog();

    ASSERT_EQ("", request("set --source " + dir.file("src.img") + " --dest " + dest +
                          " --length 64K -b 4K -c 16 --max-rate 1K"));
    const Clock::time_point t0 = Clock::now();
    ASSERT_EQ("", request("start"));
    // Every change of ReadRemoteSize, and when the job ended: seconds after
    // start.
    std::vector<std::pair<double, unsigned long long>> steps = {{0.0, 0}};
    double ended = -1;
    std::string status;
    pollUntil(
        [&] {
            status = request("status");
            const double at = std::chrono::duration<double>(Clock::now() - t0).count();
            const unsigned long long read = std::stoull(field(status, "ReadRemoteSize"));
            if (steps.back().second != read) steps.emplace_back(at, read);
            const std::string state = field(status, "Status");
            if (state == "Completed" || state == "Failed" || state == "Aborted") ended = at;
            return ended >= 0;
        },
        milliseconds(30000), milliseconds(20));

    std::string seen;
    for (const auto& s : steps) seen += std::to_string(s.second) + " at " + std::to_string(s.first) + " s; ";
    // The first block at once, then one every 4 s; the fourth's write finds
    // the destination full and fails the job.
    ASSERT_GE(steps.size(), 5u) << seen;
    for (size_t k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(k * 4096, steps[k].second) << seen;
        EXPECT_NEAR(4.0 * static_cast<double>(k - 1), steps[k].first, 1.0) << seen;
    }
    EXPECT_EQ(5u, steps.size()) << "read past the block that failed: " << seen;
    EXPECT_EQ("Failed", field(status, "Status")) << status;
    EXPECT_NEAR(12.0, ended, 1.0) << "the full destination was found late";
    EXPECT_EQ("12288", field(status, "WriteLocalSize"));
    EXPECT_TRUE(contains(logText(), "Failed to write to local disk: fd=")) << logText();
    EXPECT_TRUE(contains(logText(), "start=12288, size=4096.\nErrno=28.\n")) << logText();
    EXPECT_EQ("", request("release"));
}

}  // namespace
