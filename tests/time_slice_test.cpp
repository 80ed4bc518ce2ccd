// The scheduler slice: what the kernel shows for a thread that asked for one,
// and the running service's threads, stages included (the compare stage
// with the default slice).
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "TimeSlice.h"
#include "support/Client.h"
#include "support/Harness.h"
#include "support/Launchers.h"

using namespace tvxtest;

namespace {

// The "se.slice" of /proc/PID/task/TID/sched in nanoseconds; -1 when the
// kernel does not show one (before 6.12).
long long sliceOf(pid_t pid, pid_t tid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/sched");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 8, "se.slice") == 0) return std::stoll(line.substr(line.find(':') + 1));
    }
    return -1;
}

pid_t selfTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

}  // namespace

TEST(TimeSliceTest, ShortSliceIsTakenAndInheritedAndZeroGivesTheDefaultBack)
{
    TVX_REQUIRE(sliceOf(getpid(), selfTid()) >= 0, "a kernel that shows se.slice (6.12 or later)");
    long long defaultSlice = -1, asked = -1, inherited = -1, back = -1;
    std::thread([&] {
        defaultSlice = sliceOf(getpid(), selfTid());
        ASSERT_TRUE(setTimeSlice(kServiceSliceUs));
        asked = sliceOf(getpid(), selfTid());
        std::thread([&] { inherited = sliceOf(getpid(), selfTid()); }).join();
        ASSERT_TRUE(setTimeSlice(0));
        back = sliceOf(getpid(), selfTid());
    }).join();
    EXPECT_EQ(asked, kServiceSliceUs * 1000LL);
    EXPECT_EQ(inherited, asked);
    EXPECT_EQ(back, defaultSlice);
    EXPECT_NE(back, asked);
}

TEST(TimeSliceTest, ServiceThreadsRunWithTheShortSlice)
{
    TVX_REQUIRE(sliceOf(getpid(), selfTid()) >= 0, "a kernel that shows se.slice (6.12 or later)");
    TVX_REQUIRE_PRIVATE_TMP();
    TempDir dir;
    writeFile(dir.file("src.img"), randomBytes(1 << 20, 1));
    writeFile(dir.file("dest.img"), randomBytes(1 << 20, 2));
    // The server holds its second reply: the stage threads stay alive.
    StorageEmu emu({dir.file("src.img")}, {"--stall-after", "1"}, dir.path());
    ASSERT_TRUE(emu.ok());
    Service svc;
    ASSERT_TRUE(svc.ok());
    ASSERT_EQ(request("set --source " + dir.file("src.img") + " --dest " + dir.file("dest.img") +
                      " --length 1M -b 4k -c 4 --microscan"),
              "");
    ASSERT_EQ(request("start"), "");
    ASSERT_NE(waitField("ReadLocalSize", std::to_string((128 + 4) * 4096), std::chrono::milliseconds(20000)), "");

    // Every thread has the short slice but the compare stage, whose digests
    // run with the system's default (this test's own thread has it).
    const long long defaultSlice = sliceOf(getpid(), selfTid());
    const pid_t pid = svc.child().pid();
    int shortSliced = 0, defaultSliced = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const std::string tid = task.path().filename();
        SCOPED_TRACE("thread " + tid);
        const long long slice = sliceOf(pid, std::stoi(tid));
        if (slice == kServiceSliceUs * 1000LL) ++shortSliced;
        else if (slice == defaultSlice) ++defaultSliced;
        else ADD_FAILURE() << "slice " << slice;
    }
    // The control thread and three stages (a sanitizer's runtime may add one
    // of its own, started by the control thread, which inherits the slice).
    EXPECT_GE(shortSliced, 4);
    EXPECT_EQ(defaultSliced, 1);
    emu.child().signal(SIGUSR1);
    EXPECT_EQ(field(waitFinal(), "Status"), "Completed");
}
