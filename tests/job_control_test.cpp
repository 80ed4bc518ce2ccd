// The job commands' decisions: what set refuses, what happens when buffers
// cannot be allocated, start outside a ready job, the orderings of pause,
// resume, abort, release and the write stage's final state, and every
// command word in every state, shown on real jobs through the socket.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "Buffer.h"
#include "BufferMemory.h"
#include "Controller.h"
#include "ReadRemoteThread.h"
#include "support/Client.h"
#include "support/Devices.h"
#include "support/Harness.h"
#include "support/Launchers.h"
#include "support/Processes.h"

using namespace tvxtest;

namespace {

// Leaves the global controller free for the next test of this process.
struct FreeController {
    ~FreeController()
    {
        interpret("release");
    }
};

}  // namespace

TEST(SetTest, RefusesValuesAJobCannotRunWith)
{
    FreeController guard;
    struct Case {
        const char* args;
        bool accepted;
    } cases[] = {
        {"--align 0", false},
        {"--align 4x", false},  // a suffix that is no unit makes 0
        {"--align 3", true},
        {"-b 0", false},
        {"-b 2147483648", false},
        {"-b 1.5k", false},
        {"-c 0", false},
        {"-c -1", false},  // 4294967295 buffers
        {"--source-offset 100 --microscan", false},
        {"--source-offset 100", true},
        {"--source-offset 512 --microscan", true},
        {"-b 256k --microscan", false},  // 512 sectors: the window field overflows
        {"-b 255k --microscan", true},
        {"-b 256k", true},
        {"--length 2048G --microscan", true},  // ends at sector 2^32 - 1
        {"--length 2048G --source-offset 512 --microscan", false},
        {"--length 2048G --source-offset 512", true},
        {"--dest-offset 0x7fffffffffffffff --length 1", false},
        {"--source-offset 0x7fffffffffffffff --length 1", false},
        {"--dest-offset 0x7ffffffffffffffe --length 1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // Start each case from the defaults: a refused set leaves its values
        // behind, so set good ones, then release.
        interpret("release");
        interpret("set --source /dev/null --dest /dev/null --length 0 -b 64k -c 1 --align 512 --source-offset 0 "
                  "--dest-offset 0");
        interpret("release");
        std::string reply = interpret(std::string("set -s /dev/null -d /dev/null -c 2 ") + c.args);
        if (c.accepted) {
            EXPECT_EQ(reply, "");
            EXPECT_EQ(controller.state, Controller::STATE_READY);
        } else {
            EXPECT_EQ(reply, "Incorrect parameters!");
            EXPECT_EQ(controller.state, Controller::STATE_FREE);
            EXPECT_EQ(controller.freeQueue, nullptr);
        }
    }
}

// The rate limit is a job parameter: set parses it like the other sizes,
// the remote read stage gets it, echo shows it only when there is one (the
// status text never), and release restores "none". "--m", which named
// --microscan before --max-rate existed, still does.
TEST(SetTest, MaxRateIsAJobParameterThatEchoShowsOnlyWhenSet)
{
    FreeController guard;
    const std::string echoed = "SourceDisk=/dev/null\nDestinationDisk=/dev/null\nSourceOffset=0\n"
                               "DestinationOffset=0\nLength=0\nBlockSize=65536\nBlockCount=16\nAlignSize=512\n";
    struct Case {
        const char* args;
        const char* reply;
        const char* echoTail;  // echo from its MicroScan line on (a refused set: none)
        QWORD stageRate;
    } cases[] = {
        {"", "", "MicroScan=no\n", 0},
        {"--max-rate 4M", "", "MicroScan=no\nMaxRate=4194304\n", 4194304},
        {"--max-rate=64k --microscan", "", "MicroScan=yes\nMaxRate=65536\n", 65536},
        {"--max 1000", "", "MicroScan=no\nMaxRate=1000\n", 1000},
        {"--max-rate 0", "", "MicroScan=no\n", 0},
        {"--max-rate 2M --max-rate 0", "", "MicroScan=no\n", 0},  // the later one wins
        {"--m", "", "MicroScan=yes\n", 0},
        {"--m=1", "Incorrect parameters!", nullptr, 0},
        {"--max-rate", "Incorrect parameters!", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string reply = interpret(std::string("set -s /dev/null -d /dev/null ") + c.args);
        EXPECT_EQ(c.reply, reply);
        if (reply.empty()) {
            ASSERT_NE(controller.readRemoteThread, nullptr);
            EXPECT_EQ(c.stageRate, controller.readRemoteThread->maxRate);
            EXPECT_EQ(echoed + c.echoTail, interpret("echo"));
            std::string status = interpret("status");
            EXPECT_EQ("<no MaxRate>", field(status, "MaxRate"));
            EXPECT_EQ(0u, status.find("Status=Ready\n" + echoed)) << status;
        }
        // release (or a good set and release after a refused one) restores
        // the defaults, no limit included.
        if (!reply.empty()) {
            EXPECT_EQ("", interpret("set --max-rate 0"));
        }
        EXPECT_EQ("", interpret("release"));
        EXPECT_EQ(kEchoDefaults, interpret("echo"));
    }
}

// The buffers of a job take at most half of the host's memory, the rule
// that set refuses by and that tvxSyncCtl checks.
TEST(SetTest, BuffersMayTakeAtMostHalfOfTheMemory)
{
    const QWORD GiB = QWORD(1) << 30;
    struct Case {
        QWORD count, blockSize, alignSize, memory;
        bool fits;
    } cases[] = {
        {7, 2 * GiB - 512, 512, 16 * GiB, false},  // 14 GiB of 16
        {4, 2 * GiB - 512, 512, 16 * GiB, true},   // exactly half
        {4, 2 * GiB - 511, 512, 16 * GiB, false},  // 4 bytes over
        {0xFFFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, UINT64_MAX, false},
        {1, 1, 1, 4, true},
        {1, 1, 1, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " x (" << c.blockSize << " + " << c.alignSize << ") of "
                                        << c.memory);
        EXPECT_EQ(buffersFitMemory(c.count, c.blockSize, c.alignSize, c.memory), c.fits);
    }
}

namespace {
int g_allocationsLeft;
void* failingAllocate(size_t bytes)
{
    if (g_allocationsLeft-- <= 0) return nullptr;
    return std::malloc(bytes);
}
}  // namespace

TEST(SetTest, BuffersThatCannotBeAllocatedLeaveTheServiceFree)
{
    FreeController guard;
    for (int left : {0, 1, 5}) {
        SCOPED_TRACE(left);
        g_allocationsLeft = left;
        Buffer::allocate = failingAllocate;
        std::string reply = interpret("set -s /dev/null -d /dev/null -c 8");
        Buffer::allocate = std::malloc;
        EXPECT_EQ(reply, "Failed to allcate memory");
        EXPECT_EQ(controller.state, Controller::STATE_FREE);
        EXPECT_EQ(controller.freeQueue, nullptr);
        EXPECT_EQ(controller.readLocalThread, nullptr);
        // The parameters stay as set; the next set builds the job.
        EXPECT_EQ(interpret("set"), "");
        EXPECT_EQ(controller.state, Controller::STATE_READY);
        EXPECT_EQ(interpret("release"), "");
    }
}

TEST(StartTest, OnlyAReadyJobStarts)
{
    FreeController guard;
    EXPECT_EQ(interpret("start"), "Incorrect state");
    EXPECT_EQ(controller.state, Controller::STATE_FREE);
    EXPECT_EQ(controller.startTicks, 0);
}

// When memory has run out, start cannot even make its control buffer: the
// allocation of the buffer object itself throws std::bad_alloc. start
// answers "Failed to allcate memory", the job stays Ready, and the service
// goes on. Memory runs out for real in a child process: an address-space
// limit a little above what it uses, then allocations of ever smaller sizes
// until none succeeds.
TEST(StartTest, WithoutMemoryStartRefusesAndTheJobStaysReady)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime needs far more address space than the limit leaves";
#endif
    int result = runInChild(
        [] {
            if (interpret("set -s /dev/null -d /dev/null -c 2") != "") return 10;
            long pages = 0;
            if (std::sscanf(readFile("/proc/self/statm").c_str(), "%ld", &pages) != 1) return 11;
            const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (4 << 20);
            const struct rlimit as = {limit, limit};
            if (setrlimit(RLIMIT_AS, &as) != 0) return 12;
            struct Chunk {
                Chunk* next;
            };
            Chunk* held = nullptr;
            for (size_t size : {size_t(1) << 16, size_t(1) << 10, sizeof(Chunk)}) {
                while (void* p = std::malloc(size)) held = new (p) Chunk{held};
            }
            // execute itself, with the reply on the stack: interpret would
            // allocate, and nothing is left to allocate here.
            char reply[1024];
            int len = sizeof reply;
            controller.execute("start", reply, &len);
            const bool refused = std::strcmp(reply, "Failed to allcate memory") == 0;
            const bool ready = controller.state == Controller::STATE_READY;
            while (held != nullptr) {
                Chunk* next = held->next;
                std::free(held);
                held = next;
            }
            if (!refused) return 1;
            if (!ready) return 2;
            return interpret("release") == "" ? 0 : 3;
        },
        std::chrono::milliseconds(30000), false);
    EXPECT_EQ(result, 0) << "1: start did not refuse; 2: the job is not Ready; 3: release refused; 10-12: set-up";
}

class JobControlTest : public testing::Test {
protected:
    void SetUp() override
    {
        TVX_REQUIRE_PRIVATE_TMP();
        TVX_REQUIRE(haveNbdFuse(), "nbdkit and nbdfuse (root, /dev/fuse)");
    }
    TempDir dir;
};

// A job can reach its final state while paused: here the remote read stage
// fails on a slow source after the pause. The final state shows at once,
// resume refuses it, and release gives the pause's lock back and frees the
// job.
TEST_F(JobControlTest, JobThatEndsWhilePausedIsReleasable)
{
    writeFile(dir.file("src.img"), randomBytes(1 << 20, 1));
    writeFile(dir.file("dest.img"), randomBytes(1 << 20, 2));
    writeFaultScript(dir.file("src.sh"), dir.file("src.img"), 0, 65536, false);
    NbdFile src(dir.path(), {"--filter=delay", "sh", dir.file("src.sh"), "rdelay=2"});
    ASSERT_TRUE(src.ok());
    StorageEmu emu({src.path()}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    Service svc;
    ASSERT_TRUE(svc.ok());

    ASSERT_EQ(request("set --source " + src.path() + " --dest " + dir.file("dest.img") + " --length 1M -c 4"), "");
    ASSERT_EQ(request("start"), "");
    // Pause once the first blocks are on their way, while the remote read
    // stage waits for its first (failing, slow) read.
    waitForStatus([](const std::string& s) { return field(s, "ReadLocalSize") != "0"; }, std::chrono::seconds(10),
                  "ReadLocalSize above 0");
    ASSERT_EQ(request("pause"), "");
    std::string status = waitStatus("Failed", std::chrono::milliseconds(10000));
    EXPECT_EQ(request("resume"), "Incorrect state");
    EXPECT_EQ(request("pause"), "Incorrect state");
    EXPECT_EQ(request("abort"), "Incorrect state");
    EXPECT_EQ(field(request("status"), "Status"), "Failed");
    EXPECT_EQ(request("release"), "");
    EXPECT_EQ(field(request("status"), "Status"), "Free");
}

// abort of a paused job: the command thread already holds freeQueue's lock;
// the abort buffer goes first, the job ends promptly as aborted, and the log
// says so.
TEST_F(JobControlTest, AbortOfAPausedJobEndsItAsAborted)
{
    std::string source = randomBytes(1 << 20, 1);
    writeFile(dir.file("src.img"), source);
    writeFile(dir.file("dest.img"), randomBytes(1 << 20, 2));
    NbdFile src(dir.path(), {"--filter=delay", "file", "file=" + dir.file("src.img"), "rdelay=100ms"});
    ASSERT_TRUE(src.ok());
    StorageEmu emu({src.path()}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    Service svc;
    ASSERT_TRUE(svc.ok());
    enableLog();

    ASSERT_EQ(request("set --source " + src.path() + " --dest " + dir.file("dest.img") + " --length 1M -c 2"), "");
    ASSERT_EQ(request("start"), "");
    ASSERT_EQ(request("pause"), "");
    EXPECT_EQ(field(request("status"), "Status"), "Paused");
    EXPECT_EQ(request("abort"), "");
    EXPECT_EQ(request("abort"), "");  // a second abort ends nothing twice
    std::string status = waitStatus("Aborted", std::chrono::milliseconds(10000));
    EXPECT_LT(std::stoull(field(status, "WriteLocalSize")), 1u << 20);
    EXPECT_EQ(request("release"), "");
    EXPECT_NE(logText().find("Job aborted: by the abort command; destination disk " + dir.file("dest.img") +
                             " is brought up to date only in part.\n"),
              std::string::npos)
        << logText();
}

// A stage still blocked in a device call when the job has ended keeps its
// queues and buffers alive: release refuses until the stage has returned,
// and never blocks the command thread for long.
//
// The order of events is forced, not timed: with two buffers the local read
// stage hands out both blocks at once; the storage server answers the first
// digest command and holds the second (the shorter last block asks its own)
// until SIGUSR1; block 0 differs, is copied, and its write to the read-only
// destination ends the job as Failed while the compare stage still waits for
// its held reply. (An earlier version let the write stage fail at open and
// held the source's reads for a fixed time; when the write stage failed
// before the local read stage had taken its first buffer, no read was ever
// made, the first release succeeded and the next one was "Incorrect status
// to release!".)
TEST_F(JobControlTest, ReleaseWaitsForEveryStageToReturn)
{
    TVX_REQUIRE(haveLoopDevices(), "loop devices (root, /dev/loop-control)");
    writeFile(dir.file("src.img"), randomBytes(96 << 10, 1));
    writeFile(dir.file("dest.img"), randomBytes(96 << 10, 2));
    LoopDevice dest(dir.file("dest.img"), true);
    ASSERT_TRUE(dest.ok());
    StorageEmu emu({dir.file("src.img")}, {"--stall-after", "1", "--sg-timeout-ms", "60000"}, dir.path());
    ASSERT_TRUE(emu.ok());
    Service svc;
    ASSERT_TRUE(svc.ok());
    enableLog();

    ASSERT_EQ(request("set --source " + dir.file("src.img") + " --dest " + dest.path() +
                      " --length 96k -b 64k -c 2 --microscan"),
              "");
    ASSERT_EQ(request("start"), "");
    ASSERT_NE(waitStatus("Failed", std::chrono::milliseconds(10000)), "");
    EXPECT_NE(logText().find("Errno=1.\n"), std::string::npos) << logText();
    for (int i = 0; i < 2; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(request("release"), kStillStopping);
        // release waits a bounded time (2 s), never for the device.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
        EXPECT_EQ(field(request("status"), "Status"), "Failed");
    }

    emu.child().signal(SIGUSR1);  // the held reply goes out
    std::string reply;
    pollUntil([&] { return (reply = request("release")) != kStillStopping; }, std::chrono::seconds(20),
              std::chrono::milliseconds(200));
    EXPECT_EQ(reply, "") << "status: " << request("status") << "service running: " << svc.child().running();
    EXPECT_EQ(field(request("status"), "Status"), "Free");
}

// Pausing and resuming a job many times ends it with the same counters and
// bytes as an uninterrupted run.
TEST(PauseResumeTest, InterruptedJobEndsLikeAnUninterruptedOne)
{
    TVX_REQUIRE_PRIVATE_TMP();
    TempDir dir;
    std::string source = randomBytes(8 << 20, 1);
    std::string dest = source.substr(0, 4 << 20) + randomBytes(4 << 20, 2);
    writeFile(dir.file("src.img"), source);
    StorageEmu emu({dir.file("src.img")}, {"--delay-ms", "20"}, dir.path());
    ASSERT_TRUE(emu.ok());
    Service svc;
    ASSERT_TRUE(svc.ok());
    std::string args = "--source " + dir.file("src.img") + " --dest " + dir.file("dest.img") +
                       " --length 8M -b 4k -c 8 --microscan";

    writeFile(dir.file("dest.img"), dest);
    std::string plain = runJob(args);
    ASSERT_EQ(field(plain, "Status"), "Completed");
    ASSERT_EQ(request("release"), "");

    writeFile(dir.file("dest.img"), dest);
    ASSERT_EQ(request("set " + args), "");
    ASSERT_EQ(request("start"), "");
    int pauses = 0;
    // Until pause is refused: the job has ended.
    const bool ended = pollUntil(
        [&] {
            if (request("pause") != "") return true;
            ++pauses;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // resume refuses only a job that reached its final state meanwhile.
            return request("resume") != "";
        },
        std::chrono::seconds(60), std::chrono::milliseconds(3));
    ASSERT_TRUE(ended) << "the job did not end while it was paused and resumed";
    std::string paused = waitFinal();
    EXPECT_GT(pauses, 0);
    EXPECT_EQ(field(paused, "Status"), "Completed");
    for (const char* key : {"ReadLocalSize", "SameDataSize", "ReadRemoteSize", "WriteLocalSize"}) {
        EXPECT_EQ(field(paused, key), field(plain, key)) << key;
    }
    EXPECT_TRUE(readFile(dir.file("dest.img")) == source);
    EXPECT_EQ(request("release"), "");
}

namespace {
std::atomic<int> g_stageAllocationsLeft;
void* stageAllocate(size_t bytes)
{
    if (g_stageAllocationsLeft.fetch_sub(1) <= 0) return nullptr;
    return std::malloc(bytes);
}
}  // namespace

// Stages whose devices do not open and whose own control buffer cannot be
// allocated still end the job as failed: each takes the next buffer of its
// input as the control buffer instead.
TEST(StageFailureTest, FailureWithoutMemoryForAControlBufferStillEndsTheJob)
{
    TVX_REQUIRE_PRIVATE_TMP();
    FreeController guard;
    TempDir dir;
    writeFile(dir.file("src.img"), randomBytes(1 << 20, 1));
    // No storage server and no destination: the compare, local read and
    // write stages all fail to open their devices.
    ASSERT_EQ(interpret("set --source " + dir.file("src.img") + " --dest " + dir.file("missing.img") +
                        " --length 1M -c 4 --microscan"),
              "");
    g_stageAllocationsLeft = 1;  // the spare buffer that start makes, then nothing
    Buffer::allocate = stageAllocate;
    EXPECT_EQ(interpret("start"), "");
    pollUntil([] { return controller.state != Controller::STATE_RUNNING; }, std::chrono::seconds(10),
              std::chrono::milliseconds(5));
    EXPECT_EQ(controller.state, Controller::STATE_FAILED);
    std::string reply;
    pollUntil([&] { return (reply = interpret("release")) == ""; }, std::chrono::seconds(10));
    Buffer::allocate = std::malloc;
    EXPECT_EQ(reply, "");
    EXPECT_EQ(controller.state, Controller::STATE_FREE);
}

// pthread_create fails for real: the service runs in a pids cgroup that
// allows it `threads` more tasks, so the stage of that index is the first
// whose thread cannot be created (none runs at 0; at 3 every stage but the
// write stage does). The job shows Failed as soon as start has answered,
// abort is refused, release frees it, no thread is left behind and nothing is
// written; with the limit lifted the same job then completes.
//
// The range has more blocks than the job has buffers, so that no stage that
// runs can end before start has tried the next one: a thread that has ended
// no longer counts against the limit, and the next creation would succeed.
TEST(StartFailureTest, AJobWhoseStageThreadsCannotAllBeCreatedFailsAndIsReleased)
{
    TVX_REQUIRE_PRIVATE_TMP();
    PidsCgroup group;
    TVX_REQUIRE(group.ok(), "a pids cgroup (root; cgroup v1 pids, or cgroup v2 with the pids controller)");
    TempDir dir;
    const std::string source = randomBytes(1 << 20, 1), old = randomBytes(1 << 20, 2);
    writeFile(dir.file("src.img"), source);
    StorageEmu emu({dir.file("src.img")}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    Service svc;
    ASSERT_TRUE(svc.ok());
    enableLog();
    ASSERT_TRUE(group.add(svc.child().pid()));
    const std::string tasks = "/proc/" + std::to_string(svc.child().pid()) + "/task";
    // The tasks of the idle service: its main thread, and a thread that
    // ThreadSanitizer's runtime starts with the first thread created. A job
    // first, so that the limits below count stage threads only.
    const int beforeAnyJob = countEntries(tasks);
    const std::string warmUp = "--source " + dir.file("src.img") + " --dest " + dir.file("warm.img") + " --length 1M";
    writeFile(dir.file("warm.img"), old);
    ASSERT_EQ(field(runJob(warmUp), "Status"), "Completed");
    ASSERT_EQ(request("release"), "");
    const int idle = settledCount(tasks, beforeAnyJob);
    ASSERT_EQ(group.current(), idle);

    struct Case {
        int threads;
        const char* options;
        std::string stage;
    } cases[] = {
        {0, "-c 4", "local read stage (destination disk " + dir.file("dest.img") + ")"},
        {1, "-c 4", "compare stage (source disk " + dir.file("src.img") + ")"},
        {2, "-c 4 --microscan", "remote read stage (source disk " + dir.file("src.img") + ")"},
        {3, "-c 4", "local write stage (destination disk " + dir.file("dest.img") + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        writeFile(dir.file("dest.img"), old);
        const std::string args = "--source " + dir.file("src.img") + " --dest " + dir.file("dest.img") +
                                 " --length 1M -b 64k " + c.options;
        ASSERT_TRUE(group.setMax(idle + c.threads));
        ASSERT_EQ(request("set " + args), "");
        ASSERT_EQ(request("start"), "");
        EXPECT_EQ(field(request("status"), "Status"), "Failed");
        EXPECT_EQ(request("abort"), "Incorrect state");
        // The stages that run end as soon as the control buffer reaches them.
        std::string released;
        pollUntil([&] { return (released = request("release")) != kStillStopping; }, std::chrono::seconds(10));
        EXPECT_EQ(released, "");
        EXPECT_EQ(settledCount(tasks, idle), idle) << "a stage thread was left behind";
        EXPECT_TRUE(readFile(dir.file("dest.img")) == old) << "the failed job wrote to the destination";
        EXPECT_NE(logText().find("Job failed: cannot start the thread of the " + c.stage +
                                 ": Resource temporarily unavailable (errno=11).\n"),
                  std::string::npos)
            << logText();

        ASSERT_TRUE(group.setMax(-1));
        EXPECT_EQ(field(runJob(args), "Status"), "Completed");
        EXPECT_EQ(request("release"), "");
        EXPECT_TRUE(readFile(dir.file("dest.img")) == source);
    }
}

// The command table cell by cell: every command word in every state a job
// can be in, on one real service. A word that the state does not accept is
// refused with its reply and changes nothing (neither the state nor the
// parameters); the words every state accepts change nothing either; the
// accepted job commands take the service from state to state. Running and
// Paused hold still: the storage server holds the job's second digest
// command until SIGUSR1.
TEST(CommandTableTest, EveryWordInEveryState)
{
    TVX_REQUIRE_PRIVATE_TMP();
    TempDir dir;
    const size_t block = 4096;
    writeFile(dir.file("src.img"), randomBytes(2 << 20, 1));
    writeFile(dir.file("dest.img"), randomBytes(2 << 20, 2));
    StorageEmu emu({dir.file("src.img")}, {"--stall-after", "1", "--sg-timeout-ms", "60000"}, dir.path());
    ASSERT_TRUE(emu.ok());
    Service svc;
    ASSERT_TRUE(svc.ok());

    struct Word {
        const char* request;
        const char* refusal;
        std::vector<std::string> acceptedIn;
    };
    const Word words[] = {
        {"set --length 1M", "Service is not free, please release it firstly!", {"Free"}},
        {"start", "Incorrect state", {"Ready"}},
        {"pause", "Incorrect state", {"Running"}},
        {"resume", "Incorrect state", {"Paused"}},
        {"abort", "Incorrect state", {"Running", "Paused"}},
        {"release", "Incorrect status to release!", {"Ready", "Completed", "Failed", "Aborted"}},
    };
    auto checkState = [&](const std::string& state) {
        SCOPED_TRACE("in " + state);
        ASSERT_EQ(field(request("status"), "Status"), state);
        const std::string echo = request("echo");
        const std::string job = field(request("report"), "Job");
        EXPECT_EQ(job == "0", state == "Free") << job;
        for (const Word& w : words) {
            if (std::find(w.acceptedIn.begin(), w.acceptedIn.end(), state) != w.acceptedIn.end()) continue;
            SCOPED_TRACE(w.request);
            EXPECT_EQ(request(w.request), w.refusal);
            EXPECT_EQ(field(request("status"), "Status"), state);
        }
        EXPECT_EQ(request("help"), "Help message");
        EXPECT_EQ(request("exit"), "");
        EXPECT_EQ(request("echo"), echo);
        EXPECT_EQ(field(request("report"), "Job"), job);
        EXPECT_EQ(field(request("status"), "Status"), state);
    };

    checkState("Free");
    const std::string compare = "set --source " + dir.file("src.img") + " --dest " + dir.file("dest.img") +
                                " --length 2M -b 4k -c 16 --microscan";
    ASSERT_EQ(request(compare), "");
    checkState("Ready");
    ASSERT_EQ(request("release"), "");
    ASSERT_EQ(request(compare), "");
    ASSERT_EQ(request("start"), "");
    // Command 1 answers blocks 0 to 127; command 2 is held, and the local
    // read stage stops 16 buffers ahead of it.
    ASSERT_NE(waitField("ReadLocalSize", std::to_string((128 + 16) * block), std::chrono::milliseconds(20000)), "");
    checkState("Running");
    ASSERT_EQ(request("pause"), "");
    checkState("Paused");
    ASSERT_EQ(request("resume"), "");
    ASSERT_EQ(request("pause"), "");
    ASSERT_EQ(request("abort"), "");  // paused: resumed with the abort ahead of every block
    ASSERT_EQ(request("abort"), "");  // running: one more, and the job still ends once
    checkState("Running");
    emu.child().signal(SIGUSR1);
    waitStatus("Aborted", std::chrono::milliseconds(20000));
    checkState("Aborted");
    ASSERT_EQ(request("release"), "");

    // A whole copy into a destination that does not exist fails at once.
    ASSERT_EQ(request("set --source " + dir.file("src.img") + " --dest " + dir.file("missing.img") + " --length 64k"),
              "");
    ASSERT_EQ(request("start"), "");
    waitStatus("Failed", std::chrono::milliseconds(20000));
    checkState("Failed");
    ASSERT_EQ(request("release"), "");

    ASSERT_EQ(request("set --source " + dir.file("src.img") + " --dest " + dir.file("dest.img") + " --length 64k"), "");
    ASSERT_EQ(request("start"), "");
    waitStatus("Completed", std::chrono::milliseconds(20000));
    checkState("Completed");
    ASSERT_EQ(request("release"), "");
    checkState("Free");
}
