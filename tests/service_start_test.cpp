// One service per control socket: a second service refuses to start while
// one serves (naming it), two started at once leave exactly one serving, a
// killed service's socket and lock are taken over, and a service without
// the rights to replace the socket says why.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "support/Client.h"
#include "support/Harness.h"
#include "support/Launchers.h"
#include "support/Paths.h"
#include "support/Processes.h"

using namespace tvxtest;
using std::chrono::milliseconds;

namespace {

const char kSvc[] = "tvxSyncSvc";
const char kSetpriv[] = "/usr/bin/setpriv";

// The pid of the process listening on the control socket, -1 when none.
pid_t servingPid()
{
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, kControlSocket, sizeof addr.sun_path - 1);
    pid_t pid = -1;
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid = cred.pid;
    }
    close(s);
    return pid;
}

ino_t socketInode()
{
    struct stat st;
    return lstat(kControlSocket, &st) == 0 ? st.st_ino : 0;
}

class ServiceStartTest : public testing::Test {
protected:
    void SetUp() override
    {
        TVX_REQUIRE_PRIVATE_TMP();
        TVX_REQUIRE_PROGRAM(kSvc);
    }
};

TEST_F(ServiceStartTest, SecondServiceRefusesAndLeavesTheFirstServing)
{
    Service first(kSvc);
    ASSERT_TRUE(first.ok());
    ASSERT_EQ("", request("set -s /dev/a -d /dev/b -l 1M"));
    const ino_t inode = socketInode();

    RunResult r = runProgram(kSvc, {}, milliseconds(10000));
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find(std::string("(pid ") + std::to_string(first.child().pid()) + ")"))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find(kControlSocket)) << r.err;
    // Asked for help, it only answers.
    r = runProgram(kSvc, {"--help"}, milliseconds(10000));
    EXPECT_EQ(0, r.exitCode);
    EXPECT_NE(std::string::npos, r.out.find("Usage: tvxSyncSvc")) << r.out;

    EXPECT_EQ(inode, socketInode()) << "the socket was replaced";
    EXPECT_EQ(first.child().pid(), servingPid());
    EXPECT_EQ("Ready", field(request("status"), "Status")) << "the first service's job was touched";
    EXPECT_EQ("", request("release"));
}

// Both take the lock at once: one wins and serves, the other names it and
// exits 1. Several rounds, each with fresh processes.
TEST_F(ServiceStartTest, TwoStartedAtOnceExactlyOneServes)
{
    TempDir dir;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Child a, b;
        ASSERT_TRUE(a.start({binPath(kSvc)}, "", dir.file("a.err")));
        ASSERT_TRUE(b.start({binPath(kSvc)}, "", dir.file("b.err")));
        ASSERT_TRUE(pollUntil([&] { return !a.running() || !b.running(); }, milliseconds(10000)))
            << "neither refused";
        Child& loser = a.running() ? b : a;
        Child& winner = a.running() ? a : b;
        int status = 0;
        ASSERT_TRUE(loser.waitExit(milliseconds(1000), &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        const std::string err = readFile(dir.file(&loser == &a ? "a.err" : "b.err"));
        EXPECT_NE(std::string::npos, err.find("(pid " + std::to_string(winner.pid()) + ")")) << err;
        ASSERT_TRUE(pollUntil([&] { return servingPid() == winner.pid(); }, milliseconds(10000)));
        EXPECT_EQ(kStatusAtStart, request("status"));
        EXPECT_TRUE(winner.running());
    }
}

// A killed service leaves its socket file and its lock file; the next one
// takes both over (the lock died with its holder).
TEST_F(ServiceStartTest, AKilledServicesSocketAndLockAreTakenOver)
{
    {
        Service killed(kSvc);
        ASSERT_TRUE(killed.ok());
        killed.child().signal(SIGKILL);
        ASSERT_TRUE(killed.child().waitExit(milliseconds(5000)));
    }
    ASSERT_NE(0u, socketInode());
    ASSERT_TRUE(waitForPath(kServiceLock, milliseconds(0)));
    Service next(kSvc);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(kStatusAtStart, request("status"));
}

// nobody cannot take root's lock, nor replace root's socket: each time the
// service says why on standard error and exits, and root's service, or its
// socket, is left as it was.
TEST_F(ServiceStartTest, WithoutTheRightsToReplaceTheSocketItSaysWhy)
{
    TVX_REQUIRE(access(kSetpriv, X_OK) == 0, "setpriv (util-linux)");
    // A copy that nobody can run, wherever the build tree is.
    TempDir dir;
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    const std::string copy = dir.file(kSvc);
    ASSERT_EQ(0, shell("cp '" + binPath(kSvc) + "' '" + copy + "' && chmod 0755 '" + copy + "'"));
    const std::vector<std::string> asNobody = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", copy};

    Service root(kSvc);
    ASSERT_TRUE(root.ok());
    RunResult r = runProgram(kSetpriv, asNobody, milliseconds(10000));
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find(std::string(kServiceLock) + " (it belongs to uid 0)")) << r.err;
    EXPECT_EQ(root.child().pid(), servingPid());

    // The service is killed and its lock file removed: nobody takes a lock
    // of its own, but cannot replace root's socket.
    root.child().signal(SIGKILL);
    ASSERT_TRUE(root.child().waitExit(milliseconds(5000)));
    ASSERT_EQ(0, unlink(kServiceLock));
    const ino_t inode = socketInode();
    r = runProgram(kSetpriv, asNobody, milliseconds(10000));
    EXPECT_EQ(255, r.exitCode);
    EXPECT_NE(std::string::npos,
              r.err.find(std::string("cannot replace ") + kControlSocket +
                         " (it belongs to uid 0): Operation not permitted (errno=1)"))
        << r.err;
    EXPECT_EQ(inode, socketInode());
}

// A lock file that another user planted (and holds) is moved aside: it
// cannot keep root's service from starting.
TEST_F(ServiceStartTest, ALockFilePlantedByAnotherUserIsMovedAside)
{
    writeFile(kServiceLock, "planted");
    ASSERT_EQ(0, chown(kServiceLock, nobodyUid(), nogroupGid()));
    // Held, as its planter would hold it (flock does not look at owners).
    int held = open(kServiceLock, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, flock(held, LOCK_EX));
    Service svc(kSvc);
    ASSERT_TRUE(svc.ok());
    struct stat st;
    ASSERT_EQ(0, lstat(kServiceLock, &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0600u, st.st_mode & 07777);
    std::string aside;
    EXPECT_EQ(0, shell(std::string("cat ") + kServiceLock + ".planted-*", &aside));
    EXPECT_EQ("planted", aside);
    close(held);
}

}  // namespace
