// The client's lock and hand-off files beside the control socket (in a
// test directory here, as beside a private /tmp's socket): what is planted
// at their names is never followed, waited on or believed, a client that
// cannot get the client-wide lock names the one that holds it, an owner
// that died leaves no live ownership, and a handed-over outcome reaches
// its job's owner once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "ClientLock.h"
#include "JobOwner.h"
#include "LockFiles.h"
#include "OutcomeHandOff.h"
#include "support/Harness.h"
#include "support/Processes.h"

using namespace tvxtest;
using std::chrono::milliseconds;

namespace {

const milliseconds kBound(2000);

JobRef someJob(uint64_t number)
{
    JobRef j;
    j.service = 4242;
    j.number = number;
    j.params.source = "/dev/sdx";
    j.params.dest = "/dev/sdy";
    j.params.length = 1 << 20;
    return j;
}

// The final status of someJob, as the service would show it.
JobStatus endedStatus(const char* state)
{
    JobStatus st;
    EXPECT_TRUE(parseStatus(std::string("Status=") + state +
                                "\nSourceDisk=/dev/sdx\nDestinationDisk=/dev/sdy\nSourceOffset=0\n"
                                "DestinationOffset=0\nLength=1048576\nBlockSize=65536\nBlockCount=16\nAlignSize=512\n"
                                "MicroScan=no\n\nReadLocalSize=1048576\nSameDataSize=0\nReadRemoteSize=1048576\n"
                                "WriteLocalSize=1048576\nUsedSeconds=3\n\nCurrentSpeed=0.0 MB/s\n"
                                "AverageSpeed=0.3 MB/s\n\nFailedSectorCount=0\n",
                            &st));
    return st;
}

class ClientFilesTest : public testing::Test {
protected:
    void SetUp() override
    {
        TVX_REQUIRE(geteuid() == 0, "root (files of another user)");
        socket = dir.file("tvxSyncSvc.sock");
    }

    std::optional<ClientLock> hold()
    {
        std::string why;
        std::optional<ClientLock> h = ClientLock::take(socket, "set", kBound, &why);
        EXPECT_TRUE(h.has_value()) << why;
        return h;
    }

    TempDir dir;
    std::string socket;
};

// Whatever another user planted at a name: a link (to a file of root), a
// FIFO, a file of nobody, a second link to a file, a directory. The
// client-wide lock moves it aside and is taken at once; the files the
// client publishes replace it; the victim is untouched.
TEST_F(ClientFilesTest, APlantedNameIsNeitherFollowedNorWaitedOn)
{
    const std::string victim = dir.file("victim");
    const struct {
        const char* what;
        std::function<int(const std::string&)> plant;
    } plants[] = {
        {"a symbolic link", [&](const std::string& at) { return symlink(victim.c_str(), at.c_str()); }},
        {"a FIFO", [](const std::string& at) { return mkfifo(at.c_str(), 0666); }},
        {"a file of nobody",
         [](const std::string& at) {
             writeFile(at, "planted");
             return chown(at.c_str(), nobodyUid(), nogroupGid());
         }},
        {"a hard link", [&](const std::string& at) { return link(victim.c_str(), at.c_str()); }},
        {"a directory", [](const std::string& at) { return mkdir(at.c_str(), 0777); }},
    };
    for (const auto& p : plants) {
        SCOPED_TRACE(p.what);
        writeFile(victim, "victim");
        ASSERT_EQ(0, chmod(victim.c_str(), 0600));
        for (const std::string& at : {clientLockPath(socket), jobLockPath(socket, 3), jobOutcomePath(socket, 3)}) {
            removePath(at);
            ASSERT_EQ(0, p.plant(at)) << at;
        }
        const auto before = std::chrono::steady_clock::now();
        {
            std::optional<ClientLock> h = hold();
            ASSERT_TRUE(h.has_value());
            OwnerLock owner;
            std::string why;
            EXPECT_TRUE(owner.take(*h, socket, someJob(3), "data", &why)) << why;
            EXPECT_TRUE(liveOwner(socket, someJob(3)).has_value());
            EXPECT_TRUE(handOverOutcome(*h, socket, someJob(3), endedStatus("Completed"), std::nullopt, &why)) << why;
            EXPECT_TRUE(takeHandedOutcome(socket, someJob(3)).has_value());
        }
        EXPECT_LT(std::chrono::steady_clock::now() - before, kBound) << "waited on the plant";
        EXPECT_EQ("victim", readFile(victim));
        struct stat st;
        ASSERT_EQ(0, lstat(clientLockPath(socket).c_str(), &st));
        EXPECT_EQ("", untrustedFile(st));
        removePath(clientLockPath(socket));
        shell("rm -rf " + clientLockPath(socket) + ".planted-*");
    }
}

// What is read is believed only when a client could have written it: a
// plain file of root or of this user, one link, no access for others. An
// outcome planted any other way is not taken for the job's end.
TEST_F(ClientFilesTest, AnOutcomeIsTakenOnlyFromATrustedFile)
{
    const std::string at = jobOutcomePath(socket, 5), made = dir.file("made");
    {
        std::optional<ClientLock> h = hold();
        ASSERT_TRUE(h.has_value());
        std::string why;
        ASSERT_TRUE(handOverOutcome(*h, socket, someJob(5), endedStatus("Completed"), std::nullopt, &why)) << why;
    }
    ASSERT_EQ(0, rename(at.c_str(), made.c_str()));
    const struct {
        const char* what;
        std::function<int()> plant;
    } plants[] = {
        {"a symbolic link to it", [&] { return symlink(made.c_str(), at.c_str()); }},
        {"a second link to it", [&] { return link(made.c_str(), at.c_str()); }},
        {"a copy of nobody", [&] { return shell("cp " + made + " " + at) | chown(at.c_str(), nobodyUid(), 0); }},
        {"a copy others may write", [&] { return shell("cp " + made + " " + at) | chmod(at.c_str(), 0666); }},
        {"a FIFO", [&] { return mkfifo(at.c_str(), 0600); }},
    };
    for (const auto& p : plants) {
        SCOPED_TRACE(p.what);
        removePath(at);
        ASSERT_EQ(0, p.plant());
        EXPECT_FALSE(takeHandedOutcome(socket, someJob(5)).has_value());
    }
    removePath(at);
    ASSERT_EQ(0, rename(made.c_str(), at.c_str()));
    EXPECT_TRUE(takeHandedOutcome(socket, someJob(5)).has_value()) << "the client's own file";
}

// The outcome of a job reaches the owner of that job, whole, and once.
TEST_F(ClientFilesTest, AHandedOverOutcomeReachesItsJobsOwnerOnce)
{
    JobReport report;
    report.job = 9;
    report.noDigestSize = 65536;
    report.releasedJob = 8;
    report.releasedState = JobState::Aborted;
    report.releasedWriteLocalSize = 4096;
    {
        std::optional<ClientLock> h = hold();
        ASSERT_TRUE(h.has_value());
        std::string why;
        ASSERT_TRUE(handOverOutcome(*h, socket, someJob(9), endedStatus("Failed"), report, &why)) << why;
    }
    JobRef otherService = someJob(9), otherJob = someJob(10), otherParams = someJob(9);
    otherService.service = 4343;
    otherParams.params.length = 2 << 20;
    for (const JobRef& other : {otherService, otherJob, otherParams}) {
        EXPECT_FALSE(takeHandedOutcome(socket, other).has_value());
    }
    const std::optional<HandedOutcome> got = takeHandedOutcome(socket, someJob(9));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(JobState::Failed, got->status.state);
    EXPECT_EQ(1048576u, got->status.writeLocalSize);
    EXPECT_EQ(getpid(), got->handedBy);
    ASSERT_TRUE(got->report.has_value());
    EXPECT_EQ(reportText(report), reportText(*got->report));
    EXPECT_FALSE(takeHandedOutcome(socket, someJob(9)).has_value()) << "taken twice";
}

// An owner that died (its process gone, no drop) leaves a file nobody
// holds: no live owner; the next ownership taken removes the file, and the
// hand-off nobody can take any more.
TEST_F(ClientFilesTest, AnOwnerThatDiedOwnsNothing)
{
    const int body = runInChild(
        [&] {
            std::string why;
            std::optional<ClientLock> h = ClientLock::take(socket, "set", kBound, &why);
            if (!h) return 1;
            OwnerLock* leaked = new OwnerLock;  // never dropped: as a killed client
            if (!leaked->take(*h, socket, someJob(1), "data", &why)) return 2;
            return handOverOutcome(*h, socket, someJob(1), endedStatus("Completed"), std::nullopt, &why) ? 0 : 3;
        },
        milliseconds(10000), false);
    ASSERT_EQ(0, body);
    EXPECT_EQ(0, access(jobLockPath(socket, 1).c_str(), F_OK));
    EXPECT_FALSE(liveOwner(socket, someJob(1)).has_value());

    std::optional<ClientLock> h = hold();
    ASSERT_TRUE(h.has_value());
    OwnerLock owner;
    std::string why;
    ASSERT_TRUE(owner.take(*h, socket, someJob(2), "logs", &why)) << why;
    EXPECT_NE(0, access(jobLockPath(socket, 1).c_str(), F_OK));
    EXPECT_NE(0, access(jobOutcomePath(socket, 1).c_str(), F_OK));
    const std::optional<LiveOwner> me = liveOwner(socket, someJob(2));
    ASSERT_TRUE(me.has_value());
    EXPECT_EQ(getpid(), me->pid);
    EXPECT_EQ("logs", me->pair);
    owner.drop();
    EXPECT_NE(0, access(jobLockPath(socket, 2).c_str(), F_OK));
}

// A client that cannot get the client-wide lock within its bound names the
// holder and says that it is stopped; one process never waits on itself.
TEST_F(ClientFilesTest, AClientThatCannotGetTheLockNamesItsHolder)
{
    hold();  // made, and let go
    Child holder;
    // A process that holds the lock on the file, and is the one that ends.
    ASSERT_TRUE(holder.start({"/bin/sh", "-c", "exec 9<>\"$0\" && flock 9 && exec sleep 60", clientLockPath(socket)}));
    ASSERT_TRUE(pollUntil([&] { return shell("flock -n " + clientLockPath(socket) + " true") != 0; }, kBound));
    writeFile(clientLockPath(socket), std::to_string(holder.pid()) + "\n");  // as a client holding it does
    holder.signal(SIGSTOP);
    ASSERT_TRUE(pollUntil([&] { return processStopped(holder.pid()); }, kBound));
    std::string why;
    EXPECT_FALSE(ClientLock::take(socket, "release", milliseconds(200), &why).has_value());
    EXPECT_TRUE(contains(why, "(pid " + std::to_string(holder.pid()) + ") has held " + clientLockPath(socket)) &&
                contains(why, "it is stopped"))
        << why;
    holder.signal(SIGCONT);
    holder.stop();

    std::optional<ClientLock> h = hold();
    ASSERT_TRUE(h.has_value());
    EXPECT_FALSE(ClientLock::take(socket, "start", kBound, &why).has_value());
    EXPECT_TRUE(contains(why, "already holds")) << why;
}

}  // namespace
