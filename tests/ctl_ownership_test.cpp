// Which client's job is which: a running sync owns its job through a lock
// the kernel keeps, and every request by which a client acts on a job goes
// out under the client-wide lock after a status in the same hold that shows
// the job meant. The harmful orders of two clients are forced with the
// client's test hook TVXSYNCCTL_TEST_STOP_BEFORE=REQUEST (it stops itself
// right before it takes the client-wide lock for REQUEST), the other client
// run through the gap, and SIGCONT. The real client, service and emulator.
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ClientLock.h"
#include "ControlClient.h"
#include "GuardedRequests.h"
#include "JobOwner.h"
#include "support/Client.h"
#include "support/Harness.h"
#include "support/Launchers.h"
#include "support/Processes.h"
#include "support/SyncFixture.h"

using namespace tvxtest;
using std::chrono::milliseconds;

namespace {

class OwnershipTest : public SyncTest {
protected:
    // A sync of the pair's source to `dest`, as a child with `env` added;
    // its output in NAME.out and NAME.err.
    void startSync(Child* c, const std::string& name, const std::string& to, const std::vector<std::string>& options,
                   const std::vector<std::string>& env)
    {
        std::vector<std::string> argv = {binPath(kCtl), "sync", "-s", source, "-d", to};
        argv.insert(argv.end(), options.begin(), options.end());
        ASSERT_TRUE(c->start(argv, dir.file(name + ".out"), dir.file(name + ".err"), env));
    }

    // Until the child has stopped itself at its hook.
    void waitStopped(Child& c, const std::string& name)
    {
        ASSERT_TRUE(pollUntil([&] { return processStopped(c.pid()); }, milliseconds(30000)))
            << name << " did not stop at its hook: " << readFile(dir.file(name + ".err"));
    }

    int exitOf(Child& c, const std::string& name)
    {
        int st = 0;
        EXPECT_TRUE(c.waitExit(milliseconds(60000), &st)) << name << ": " << readFile(dir.file(name + ".err"));
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // Other destinations of the same source: other pairs, other jobs.
    std::string otherDest(const std::string& name)
    {
        const std::string path = dir.file(name + ".dst");
        writeFile(path, randomBytes(sourceData.size(), static_cast<unsigned>(name[0])));
        return path;
    }
};

// Two waiting syncs whose grace for an ended job runs out in the same poll:
// W2 decides to release it and is held before its release; W1 releases it,
// sets up its own job and is held before its start. W2's release, meant for
// the ended job, finds W1's job and sends nothing: W2 waits for it, W1
// starts it, and both complete.
TEST_F(OwnershipTest, AWaitersReleaseMeantForAnEndedJobDoesNotFreeTheNextOne)
{
    makePair(2 * kMiB, {});
    startRig();
    const std::string w1Dest = otherDest("w1"), w2Dest = otherDest("w2");
    // The ended job nobody released.
    ASSERT_EQ("Completed", field(runJob("--source=" + source + " --dest=" + dest + " --length=1048576"), "Status"));

    Child w1, w2;
    const std::vector<std::string> waiting = {"--wait=60", "--quiet"};
    startSync(&w2, "w2", w2Dest, waiting, {"TVXSYNCCTL_TEST_ENDED_JOB_GRACE=1", "TVXSYNCCTL_TEST_STOP_BEFORE=release"});
    waitStopped(w2, "w2");
    startSync(&w1, "w1", w1Dest, waiting, {"TVXSYNCCTL_TEST_ENDED_JOB_GRACE=1", "TVXSYNCCTL_TEST_STOP_BEFORE=start"});
    waitStopped(w1, "w1");
    std::string status = request("status");
    ASSERT_EQ("Ready", field(status, "Status")) << status;
    ASSERT_EQ(w1Dest, field(status, "DestinationDisk"));

    w2.signal(SIGCONT);
    // W2 has looked again once it names W1's job as the one it waits for.
    EXPECT_TRUE(pollUntil([&] { return contains(readFile(dir.file("w2.err")), w1Dest + ", Ready"); },
                          milliseconds(20000)))
        << readFile(dir.file("w2.err"));
    status = request("status");
    EXPECT_EQ("Ready", field(status, "Status")) << "W2 released W1's job";
    EXPECT_EQ(w1Dest, field(status, "DestinationDisk"));

    w1.signal(SIGCONT);
    EXPECT_EQ(0, exitOf(w1, "w1")) << readFile(dir.file("w1.err"));
    EXPECT_EQ(0, exitOf(w2, "w2")) << readFile(dir.file("w2.err"));
    EXPECT_TRUE(sourceData == readFile(w1Dest)) << w1Dest << " differs from the source";
    EXPECT_TRUE(sourceData == readFile(w2Dest)) << w2Dest << " differs from the source";
}

// W1 set up its job and is held before its start; meanwhile the job is
// released (an administrator's raw release) and W2 sets up its own. W1's
// start finds W2's job and sends nothing; W1 ends lost, W2's job is left to
// W2, which starts it and completes.
TEST_F(OwnershipTest, AStartMeantForAReleasedJobDoesNotStartTheNextOne)
{
    makePair(2 * kMiB, {});
    startRig();
    const std::string w2Dest = otherDest("w2");
    Child w1, w2;
    startSync(&w1, "w1", dest, {"--quiet"}, {"TVXSYNCCTL_TEST_STOP_BEFORE=start"});
    waitStopped(w1, "w1");
    ASSERT_EQ(dest, field(request("status"), "DestinationDisk"));
    RunResult raw = runProgram(kCtl, {"release"});
    ASSERT_EQ(0, raw.exitCode) << raw.err;
    startSync(&w2, "w2", w2Dest, {"--quiet"}, {"TVXSYNCCTL_TEST_STOP_BEFORE=start"});
    waitStopped(w2, "w2");

    w1.signal(SIGCONT);
    EXPECT_EQ(1, exitOf(w1, "w1"));
    EXPECT_TRUE(contains(readFile(dir.file("w1.err")), "another client released it")) << readFile(dir.file("w1.err"));
    const std::string status = request("status");
    EXPECT_EQ("Ready", field(status, "Status")) << "W1 started W2's job";
    EXPECT_EQ(w2Dest, field(status, "DestinationDisk"));

    w2.signal(SIGCONT);
    EXPECT_EQ(0, exitOf(w2, "w2")) << readFile(dir.file("w2.err"));
    EXPECT_TRUE(sourceData == readFile(w2Dest)) << w2Dest << " differs from the source";
    EXPECT_EQ("Free", field(request("status"), "Status"));
}

// An owner interrupted (SIGTERM) while its job runs is held before its
// abort; its job ends, another client releases it, and the next pair's
// sync sets up and starts its own. The owner's abort finds that job and
// sends nothing: the next pair's job runs to its end.
TEST_F(OwnershipTest, AnInterruptedOwnerWhoseJobWasReleasedAbortsNothing)
{
    makePair(2 * kMiB, {});
    startRig();
    const std::string nextDest = otherDest("next");
    Child owner, next;
    // 2 MiB at 1 MiB/s, paced block by block: running when the interrupt
    // comes.
    startSync(&owner, "owner", dest, {"-b", "64K", "--max-rate", "1M", "--quiet"},
              {"TVXSYNCCTL_TEST_STOP_BEFORE=abort"});
    ASSERT_NE("", waitForStatus([](const std::string& s) { return field(s, "ReadRemoteSize") != "0"; },
                                milliseconds(30000), "the owner's job under way"))
        << readFile(dir.file("owner.err"));
    owner.signal(SIGTERM);
    waitStopped(owner, "owner");
    ASSERT_EQ("Completed", field(waitFinal(milliseconds(30000)), "Status"));
    RunResult raw = runProgram(kCtl, {"release"});
    ASSERT_EQ(0, raw.exitCode) << raw.err;
    // 4 s: still running when the owner goes on.
    startSync(&next, "next", nextDest, {"-b", "64K", "--max-rate", "512K", "--quiet"}, {});
    ASSERT_NE("", waitForStatus(
                      [&](const std::string& s) {
                          return field(s, "DestinationDisk") == nextDest && field(s, "Status") == "Running";
                      },
                      milliseconds(30000), "the next pair's job running"));

    owner.signal(SIGCONT);
    EXPECT_EQ(1, exitOf(owner, "owner"));
    EXPECT_TRUE(contains(readFile(dir.file("owner.err")), "released by another client; its outcome is unknown"))
        << readFile(dir.file("owner.err"));
    EXPECT_EQ(0, exitOf(next, "next")) << "the next pair's job was aborted: " << readFile(dir.file("next.err"));
    EXPECT_TRUE(sourceData == readFile(nextDest)) << nextDest << " differs from the source";
}

// A live owner keeps its ended job: a client stopped (Ctrl-Z, SIGSTOP)
// after its job completed is named by the next pair's waiting sync, pid
// and stopped, and waited for through the grace (shortened to 2 s here);
// then the job is released in its place, its outcome handed over. The
// owner, continued, takes that outcome as its own: exit 0, FILE complete.
TEST_F(OwnershipTest, ALiveOwnersEndedJobIsWaitedForAndThenHandedItsOutcome)
{
    TVX_REQUIRE(haveJq(), "jq");
    makePair(2 * kMiB, {});
    startRig();
    const std::string file = dir.file("owner.resume");
    const std::string nextDest = otherDest("next");
    Child owner, next;
    startSync(&owner, "owner", dest, {"-b", "64K", "--max-rate", "1M", "--resume", file, "--quiet", "--json"}, {});
    ASSERT_NE("", waitForStatus([](const std::string& s) { return field(s, "ReadRemoteSize") != "0"; },
                                milliseconds(30000), "the owner's job under way"))
        << readFile(dir.file("owner.err"));
    owner.signal(SIGSTOP);
    ASSERT_TRUE(pollUntil([&] { return processStopped(owner.pid()); }, milliseconds(10000)));
    ASSERT_EQ("Completed", field(waitFinal(milliseconds(30000)), "Status"));

    startSync(&next, "next", nextDest, {"-b", "64K", "--wait=60", "--quiet", "--json"},
              {"TVXSYNCCTL_TEST_ENDED_JOB_GRACE=2"});
    EXPECT_EQ(0, exitOf(next, "next"));
    const std::string said = readFile(dir.file("next.err"));
    const std::string whom = "a live client, pid " + std::to_string(owner.pid()) + " (stopped)";
    EXPECT_TRUE(contains(said, "which has ended, to be released by its owner, " + whom +
                                   "; this run releases it if it stays unreleased for 2 s"))
        << said;
    EXPECT_TRUE(contains(said, "released the service's other job, which had ended and that its owner, " + whom +
                                   ", left unreleased for ") &&
                contains(said, " s (its outcome was handed to it): " + source))
        << said;
    EXPECT_TRUE(sourceData == readFile(nextDest)) << nextDest << " differs from the source";

    owner.signal(SIGCONT);
    EXPECT_EQ(0, exitOf(owner, "owner"));
    EXPECT_TRUE(contains(readFile(dir.file("owner.err")), "the job ended Completed and was released by another client (pid " +
                                                              std::to_string(next.pid()) + ")"))
        << readFile(dir.file("owner.err"));
    EXPECT_TRUE(jq(readFile(dir.file("owner.out")), ".result == \"completed\" and .status.Status == \"Completed\" and "
                                                    ".copied_bytes == 2097152 and .resume.kept"))
        << readFile(dir.file("owner.out"));
    bool complete = false;
    EXPECT_EQ(static_cast<long long>(2 * kMiB), resumePoint(file, &complete));
    EXPECT_TRUE(complete);
    EXPECT_TRUE(sourceData == readFile(dest));
    EXPECT_EQ("Free", field(request("status"), "Status"));
}

// A running sync owns its job: another client learns its pid, its pair and
// whether it is stopped (status --json and watch show them, with the
// limit); once the kernel has let go of the lock (the client killed),
// nobody owns the job, which still runs.
TEST_F(OwnershipTest, TheKernelKeepsARunningSyncsOwnership)
{
    TVX_REQUIRE(haveJq(), "jq");
    makePair(2 * kMiB, {});
    startRig();
    Child owner, watch;
    writeFile(dir.file("nightly.conf"), "source = " + source + "\ndest = " + dest + "\nblock-size = 64K\nmax-rate = 512K\n");
    ASSERT_TRUE(owner.start({"/usr/bin/env", "STATE_DIRECTORY=" + dir.file("state"), binPath(kCtl), "sync", "--config",
                             dir.file("nightly.conf"), "--quiet"},
                            dir.file("owner.out"), dir.file("owner.err")));
    ASSERT_NE("", waitStatus("Running", milliseconds(30000))) << readFile(dir.file("owner.err"));
    const ServiceSession session(milliseconds(10000));
    JobStatus st;
    JobRef job;
    std::string why;
    ASSERT_TRUE(lookAtJob(session, &st, &job, &why)) << why;
    EXPECT_EQ(1u, job.number);
    std::optional<LiveOwner> seen = liveOwner(kServiceSocketPath, job);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(owner.pid(), seen->pid);
    EXPECT_EQ("nightly", seen->pair);
    EXPECT_FALSE(seen->stopped);
    auto statusJson = [] { return runProgram(kCtl, {"status", "--json"}).out; };
    const std::string limit = ".MaxRate == 524288 and .Status == \"Running\"";
    const std::string owned = " and .Pair == \"nightly\" and .OwnerPid == " + std::to_string(owner.pid());
    EXPECT_TRUE(jq(statusJson(), limit + owned + " and .OwnerStopped == false")) << statusJson();
    ASSERT_TRUE(watch.start({binPath(kCtl), "watch"}, dir.file("watch.out"), dir.file("watch.err")));
    EXPECT_TRUE(pollUntil(
        [&] {
            return contains(readFile(dir.file("watch.err")),
                            "the job of pair nightly (tvxSyncCtl sync, pid " + std::to_string(owner.pid()) + ")");
        },
        milliseconds(10000)))
        << readFile(dir.file("watch.err"));

    owner.signal(SIGSTOP);
    EXPECT_TRUE(pollUntil([&] { return liveOwner(kServiceSocketPath, job).value_or(LiveOwner()).stopped; },
                          milliseconds(10000)));
    EXPECT_TRUE(jq(statusJson(), limit + owned + " and .OwnerStopped")) << statusJson();
    // Another job of the same parameters and number, held by another
    // service, is not this owner's.
    JobRef restarted = job;
    restarted.service = job.service + 1;
    EXPECT_FALSE(liveOwner(kServiceSocketPath, restarted).has_value());

    owner.signal(SIGKILL);
    ASSERT_TRUE(owner.waitExit(milliseconds(5000)));
    EXPECT_FALSE(liveOwner(kServiceSocketPath, job).has_value());
    EXPECT_TRUE(jq(statusJson(), limit + " and (has(\"Pair\") | not)")) << statusJson();
    int exit = -1;
    ASSERT_TRUE(watch.waitExit(milliseconds(30000), &exit));
    EXPECT_EQ(0, WEXITSTATUS(exit)) << readFile(dir.file("watch.err"));
    EXPECT_TRUE(contains(readFile(dir.file("watch.err")), "limit 0.5 MB/s")) << readFile(dir.file("watch.err"));
}

}  // namespace
