// Hundreds of jobs, back to back, driven in this process by random command
// sequences while their stage threads run, so that ThreadSanitizer and
// AddressSanitizer see every thread. No command may hang (a watchdog ends
// the test), every job reaches exactly one final state, a completed job
// leaves the destination equal to the source, and each release leaves no
// descriptor or thread behind.
//
// The failure paths run too: in the second half the storage server fails,
// cuts short or lies about some of its answers, and one job in eight names a
// destination that does not exist (it may only fail, or be aborted first).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "Controller.h"
#include "SgDriverEmu.h"
#include "support/Client.h"
#include "support/Harness.h"
#include "support/Launchers.h"
#include "support/SgDriverScope.h"

using namespace tvxtest;

namespace {

// Ends the process when a command has not returned for `limit`.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}
    ~Watchdog()
    {
        done_ = true;
        thread_.join();
    }
    void beat() { last_ = std::chrono::steady_clock::now().time_since_epoch().count(); }

private:
    void watch()
    {
        while (!done_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            auto now = std::chrono::steady_clock::now().time_since_epoch().count();
            if (std::chrono::steady_clock::duration(now - last_) > limit_) {
                std::fprintf(stderr, "watchdog: a command did not return within the bound\n");
                std::abort();
            }
        }
    }
    std::chrono::seconds limit_;
    std::atomic<long long> last_{std::chrono::steady_clock::now().time_since_epoch().count()};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace

TEST(StressTest, RandomCommandsAgainstHundredsOfJobs)
{
    TVX_REQUIRE_PRIVATE_TMP();
    TempDir dir;
    const size_t diskSize = 1 << 20;
    std::string source = randomBytes(diskSize, 1);
    writeFile(dir.file("src.img"), source);
    std::unique_ptr<StorageEmu> emu(new StorageEmu({dir.file("src.img")}, {}, dir.path()));
    ASSERT_TRUE(emu->ok());
    EmuSgDriver driver;
    SgDriverScope useDriver(&driver);
    Watchdog watchdog(std::chrono::seconds(30));

    std::mt19937 rng(12345);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const int baseFds = countEntries("/proc/self/fd");
    const int baseThreads = countEntries("/proc/self/task");
    int outcomes[3] = {0, 0, 0};
    const int jobs = 240;

    for (int j = 0; j < jobs; ++j) {
        SCOPED_TRACE("job " + std::to_string(j));
        if (j == jobs / 2) {
            emu.reset();
            emu.reset(new StorageEmu({dir.file("src.img")},
                                     {"--fail-every", "3", "--short-every", "5", "--lie-sector", "8", "--lie-sector",
                                      "1024"},
                                     dir.path()));
            ASSERT_TRUE(emu->ok());
        }
        const bool missingDest = pick(8) == 0;
        bool compare = pick(2) == 0;
        const unsigned sizes[] = {4096, 16384, 65536};
        unsigned block = sizes[pick(3)];
        unsigned count = 1 + static_cast<unsigned>(pick(8));
        size_t length = static_cast<size_t>(pick(static_cast<int>(diskSize / 512))) * 512 + (compare ? 0 : pick(512));
        std::string dest = randomBytes(diskSize, 1000 + static_cast<unsigned>(j));
        // Part of the destination already equals the source.
        dest.replace(0, diskSize / 2, source, 0, diskSize / 2);
        writeFile(dir.file("dest.img"), dest);

        std::string args = "set --source " + dir.file("src.img") + " --dest " +
                           dir.file(missingDest ? "missing.img" : "dest.img") +
                           " --length " + std::to_string(length) + " -b " + std::to_string(block) + " -c " +
                           std::to_string(count) + (compare ? " --microscan" : "");
        watchdog.beat();
        ASSERT_EQ(interpret(args), "");
        ASSERT_EQ(interpret("start"), "");

        std::string final;
        bool paused = false;
        for (int step = 0; step < 100000; ++step) {
            watchdog.beat();
            std::string state = field(interpret("status"), "Status");
            if (isFinal(state)) {
                if (final.empty()) final = state;
                ASSERT_EQ(state, final) << "the final state changed";
                if (pick(4) == 0) break;
            }
            switch (pick(8)) {
            case 0: {
                std::string r = interpret("pause");
                if (r.empty()) paused = true;
                else EXPECT_EQ(r, "Incorrect state");
                break;
            }
            case 1: {
                std::string r = interpret("resume");
                if (r.empty()) paused = false;
                else EXPECT_EQ(r, "Incorrect state");
                break;
            }
            case 2:
                if (pick(6) == 0) {
                    EXPECT_TRUE(interpret("abort") == "" || isFinal(field(interpret("status"), "Status")));
                }
                break;
            case 3: EXPECT_EQ(interpret(args), "Service is not free, please release it firstly!"); break;
            case 4: EXPECT_EQ(interpret("start"), "Incorrect state"); break;
            case 5: {
                std::string r = interpret("release");
                if (r.empty()) {
                    // Released: the job had ended, perhaps just after the
                    // status above.
                    if (final.empty()) final = "(ended unseen)";
                    goto released;
                }
                if (!isFinal(state) && r != "Incorrect status to release!") {
                    EXPECT_EQ(r, kStillStopping);
                }
                break;
            }
            default:
                // Let a paused job go on most of the time so jobs finish.
                if (paused && pick(2) == 0 && interpret("resume").empty()) paused = false;
                std::this_thread::sleep_for(std::chrono::microseconds(200 + pick(800)));
                break;
            }
        }
        {
            std::string r;
            pollUntil(
                [&] {
                    watchdog.beat();
                    return (r = interpret("release")) != kStillStopping;
                },
                std::chrono::seconds(60), std::chrono::milliseconds(0));
            ASSERT_EQ(r, "");
        }
    released:
        ASSERT_FALSE(final.empty()) << "released a job that was never seen ending";
        if (missingDest) {
            EXPECT_NE(final, "Completed");
        } else {
            EXPECT_NE(final, "Failed");
        }
        if (final == "Completed") outcomes[0]++;
        if (final == "Aborted") outcomes[1]++;
        if (final == "Failed") outcomes[2]++;
        EXPECT_EQ(field(interpret("status"), "Status"), "Free");
        if (final == "Completed" && !missingDest) {
            std::string after = readFile(dir.file("dest.img"));
            ASSERT_TRUE(after.compare(0, length, source, 0, length) == 0) << "destination differs after Completed";
        }
        EXPECT_EQ(countEntries("/proc/self/fd"), baseFds) << "a descriptor was left open";
        EXPECT_EQ(settledCount("/proc/self/task", baseThreads), baseThreads) << "a thread was left behind";
    }
    std::printf("jobs: %d completed, %d aborted, %d failed\n", outcomes[0], outcomes[1], outcomes[2]);
    EXPECT_GT(outcomes[0], 0);
    EXPECT_GT(outcomes[1], 0);
    EXPECT_GT(outcomes[2], 0);
}
