// The control plane against a hostile local user: names planted in /tmp
// before the service writes them, clients of another user, clients that
// stall or leave early. The log is driven in-process; the rest runs the real
// service over its real socket, with socat as a client nobody here wrote.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Controller.h"
#include "support/Client.h"
#include "support/Harness.h"
#include "support/Launchers.h"
#include "support/Paths.h"
#include "support/Processes.h"

using namespace tvxtest;
using std::chrono::milliseconds;

namespace {

const std::string kPrecious = "precious bytes of someone else\n";
const char kSocat[] = "/usr/bin/socat";
const char kSetpriv[] = "/usr/bin/setpriv";

bool isRoot() { return geteuid() == 0; }

// Bytes of the file behind `fd` from its start.
std::string readAll(int fd)
{
    std::string s;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
        s.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return s;
}

// A root-owned file with kPrecious, kept open so that its bytes can be read
// whatever becomes of its names.
class Victim {
public:
    Victim(const std::string& path, uid_t owner = 0) : path_(path)
    {
        writeFile(path, kPrecious);
        EXPECT_EQ(0, chown(path.c_str(), owner, owner == 0 ? 0 : nogroupGid()));
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd_, 0);
    }
    ~Victim()
    {
        if (fd_ >= 0) close(fd_);
    }
    Victim(const Victim&) = delete;
    Victim& operator=(const Victim&) = delete;
    const std::string& path() const { return path_; }
    std::string bytes() const { return readAll(fd_); }

private:
    std::string path_;
    int fd_ = -1;
};

int connectTo(const char* path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    return fd;
}

class ControlSafetyTest : public testing::Test {
protected:
    void SetUp() override
    {
        TVX_REQUIRE_PRIVATE_TMP();
        TVX_REQUIRE(isRoot(), "root, to act as a second user");
        clean();
    }
    void TearDown() override { clean(); }
    static void clean()
    {
        for (const char* p : {kControlSocket, kFailedSectorsFile, kLogFile}) removePath(p);
    }
};

// The service's own tests need its binary and socat.
class ServiceSafetyTest : public ControlSafetyTest {
protected:
    void SetUp() override
    {
        ControlSafetyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        TVX_REQUIRE_PROGRAM("tvxSyncSvc");
        TVX_REQUIRE(access(kSocat, X_OK) == 0, "socat (scripts/install-deps.sh)");
        TVX_REQUIRE(access(kSetpriv, X_OK) == 0, "setpriv (util-linux)");
    }

    // One request through socat, as root or as nobody; its standard output.
    std::string socat(const std::string& req, bool asNobody = false)
    {
        std::string in = dir_.file("request");
        writeFile(in, req);
        std::vector<std::string> args = {"-t", "20", "-", std::string("UNIX-CONNECT:") + kControlSocket};
        if (!asNobody) return runProgram(kSocat, args, milliseconds(25000), "", in).out;
        args.insert(args.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", kSocat});
        return runProgram(kSetpriv, args, milliseconds(25000), "", in).out;
    }

    TempDir dir_;
};

TEST_F(ControlSafetyTest, LogNeverWritesThroughAPlantedName)
{
    TempDir dir;
    struct Plant {
        const char* what;
        std::function<void()> plant;
        std::function<void()> check;
    };
    int reader = -1;
    std::unique_ptr<Victim> victim;
    const std::vector<Plant> plants = {
        {"symlink to a file of root",
         [&] {
             victim.reset(new Victim(dir.file("victim")));
             ASSERT_EQ(0, symlink(victim->path().c_str(), kLogFile));
         },
         [&] { EXPECT_EQ(kPrecious, victim->bytes()); }},
        {"symlink to a missing name",
         [&] { ASSERT_EQ(0, symlink(dir.file("created").c_str(), kLogFile)); },
         [&] {
             struct stat st;
             EXPECT_NE(0, lstat(dir.file("created").c_str(), &st)) << "a file was created through the link";
         }},
        {"hard link to a file of root",
         [&] {
             victim.reset(new Victim(dir.file("victim")));
             ASSERT_EQ(0, link(victim->path().c_str(), kLogFile));
         },
         [&] { EXPECT_EQ(kPrecious, victim->bytes()); }},
        {"file of nobody",
         [&] { victim.reset(new Victim(kLogFile, nobodyUid())); },
         [&] { EXPECT_EQ(kPrecious, victim->bytes()); }},
        {"FIFO without a reader", [&] { ASSERT_EQ(0, mkfifo(kLogFile, 0666)); }, [] {}},
        {"FIFO with a reader",
         [&] {
             ASSERT_EQ(0, mkfifo(kLogFile, 0666));
             reader = open(kLogFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(reader, 0);
         },
         [&] {
             // No byte: end of data (no writer left) or EAGAIN.
             char c;
             EXPECT_LE(read(reader, &c, 1), 0) << "the line went into the FIFO";
             close(reader);
             reader = -1;
         }},
    };
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.what);
        removePath(kLogFile);
        p.plant();
        if (HasFatalFailure()) return;
        // In a child, so that a log that blocks (on a FIFO) fails the test
        // instead of hanging it.
        EXPECT_EQ(0, runInChild(
                         [] {
                             controller.log("Start sync!");
                             return 0;
                         },
                         milliseconds(5000), false))
            << "log did not return";
        p.check();
        victim.reset();
    }
}

TEST_F(ServiceSafetyTest, AnswersOverTheRealSocketRightAfterStartUp)
{
    Service svc("tvxSyncSvc");
    ASSERT_TRUE(svc.ok());
    struct stat st;
    ASSERT_EQ(0, lstat(kControlSocket, &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);

    EXPECT_EQ(kStatusAtStart, request("status"));
    ASSERT_EQ(0, lstat(kFailedSectorsFile, &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(kEchoDefaults, request("echo"));

    // socat: a client written by others.
    EXPECT_EQ("", socat("exit"));
    EXPECT_EQ(kStatusAtStart, socat("  status now"));
    EXPECT_EQ("Help message", socat("status\n"));
    EXPECT_EQ("Help message", socat("Status"));
    EXPECT_EQ("Help message", socat(""));

    // Only the first 1023 bytes of a request are read: the -d behind them
    // is not seen, while the source path (cut to 255) is.
    std::string longSource(1016, 'a');
    EXPECT_EQ("", request("set -s " + longSource + " -d /dev/never"));
    std::string echo = request("echo");
    EXPECT_EQ(std::string(255, 'a'), field(echo, "SourceDisk"));
    EXPECT_EQ("", field(echo, "DestinationDisk"));
    EXPECT_EQ("", request("release"));
    EXPECT_EQ(kEchoDefaults, request("echo"));
    EXPECT_TRUE(svc.child().running());
}

TEST_F(ServiceSafetyTest, StatusDoesNotWriteThroughAPlantedFailedSectorsName)
{
    Service svc("tvxSyncSvc");
    ASSERT_TRUE(svc.ok());
    TempDir dir;
    std::unique_ptr<Victim> victim;
    struct Plant {
        const char* what;
        std::function<void()> plant;
        std::function<void()> check;
    };
    auto victimKept = [&] { EXPECT_EQ(kPrecious, victim->bytes()); };
    const std::vector<Plant> plants = {
        {"symlink to a file of root",
         [&] {
             victim.reset(new Victim(dir.file("victim")));
             ASSERT_EQ(0, symlink(victim->path().c_str(), kFailedSectorsFile));
         },
         victimKept},
        {"hard link to a file of root",
         [&] {
             victim.reset(new Victim(dir.file("victim")));
             ASSERT_EQ(0, link(victim->path().c_str(), kFailedSectorsFile));
         },
         victimKept},
        {"file of nobody", [&] { victim.reset(new Victim(kFailedSectorsFile, nobodyUid())); }, victimKept},
        {"FIFO", [&] { ASSERT_EQ(0, mkfifo(kFailedSectorsFile, 0666)); }, [] {}},
        {"directory with a file in it",
         [&] {
             ASSERT_EQ(0, mkdir(kFailedSectorsFile, 0777));
             victim.reset(new Victim(std::string(kFailedSectorsFile) + "/inside"));
         },
         [&] {
             victimKept();
             struct stat st;
             EXPECT_TRUE(lstat(kFailedSectorsFile, &st) == 0 && S_ISDIR(st.st_mode));
         }},
    };
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.what);
        ASSERT_TRUE(svc.child().running());
        removePath(kFailedSectorsFile);
        p.plant();
        if (HasFatalFailure()) return;
        // Bounded: a status that blocks on the FIFO fails here.
        EXPECT_EQ(kStatusAtStart, request("status", milliseconds(10000)));
        p.check();
        victim.reset();
        EXPECT_EQ(kEchoDefaults, request("echo"));
    }
    EXPECT_TRUE(svc.child().running());
}

TEST_F(ServiceSafetyTest, OnlyRootAndTheServiceUserAreServed)
{
    Service svc("tvxSyncSvc");
    ASSERT_TRUE(svc.ok());
    // Mode 0600: another user cannot even connect.
    int err = runInChild(
        [] {
            int fd = connectTo(kControlSocket);
            return fd >= 0 ? 0 : -fd;
        },
        milliseconds(10000), true);
    EXPECT_EQ(EACCES, err) << "connect as nobody: " << std::strerror(err > 0 ? err : 0);

    // Made reachable, a connection of another user is closed unserved: its
    // request does not run and it gets no reply, while root still is served.
    ASSERT_EQ(0, chmod(kControlSocket, 0666));
    EXPECT_EQ("", socat("set -s /dev/evil -d /dev/victim", true));
    EXPECT_EQ("", socat("status", true));
    EXPECT_EQ(kEchoDefaults, request("echo"));
    EXPECT_EQ(kStatusAtStart, socat("status"));
    EXPECT_TRUE(svc.child().running());
}

TEST_F(ServiceSafetyTest, SilentClientHoldsTheServiceOnlyForABoundedWait)
{
    Service svc("tvxSyncSvc");
    ASSERT_TRUE(svc.ok());
    int silent = connectTo(kControlSocket);
    ASSERT_GE(silent, 0);
    // Served one at a time: this request waits behind the silent client,
    // which the service gives up on after its read time-out.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kStatusAtStart, request("status", milliseconds(20000)));
    auto waited = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0);
    RecordProperty("second_client_waited_ms", static_cast<int>(waited.count()));
    // The silent client was answered as an empty request.
    pollfd p{silent, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
    char buf[64] = {};
    ssize_t n = read(silent, buf, sizeof buf - 1);
    EXPECT_EQ("Help message", std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
    close(silent);
}

TEST_F(ServiceSafetyTest, ClientThatLeavesBeforeItsReplyDoesNotEndTheService)
{
    Service svc("tvxSyncSvc");
    ASSERT_TRUE(svc.ok());
    for (int i = 0; i < 20; ++i) {
        int fd = connectTo(kControlSocket);
        ASSERT_GE(fd, 0) << std::strerror(-fd);
        ASSERT_EQ(6, send(fd, "status", 6, MSG_NOSIGNAL));
        close(fd);  // the reply is written to a peer that is gone
    }
    EXPECT_EQ(kEchoDefaults, request("echo"));
    EXPECT_TRUE(svc.child().running());
}

TEST_F(ServiceSafetyTest, StartsOverANamePlantedAtTheSocketPath)
{
    TempDir dir;
    std::unique_ptr<Victim> victim;
    std::unique_ptr<Squatter> squatter;
    struct Plant {
        const char* what;
        std::function<void()> plant;
    };
    const std::vector<Plant> plants = {
        {"symlink to a file of root",
         [&] {
             victim.reset(new Victim(dir.file("victim")));
             ASSERT_EQ(0, symlink(victim->path().c_str(), kControlSocket));
         }},
        {"file of nobody", [&] { victim.reset(new Victim(kControlSocket, nobodyUid())); }},
        {"hard link to a file of root",
         [&] {
             victim.reset(new Victim(dir.file("victim")));
             ASSERT_EQ(0, link(victim->path().c_str(), kControlSocket));
         }},
        {"FIFO", [&] { ASSERT_EQ(0, mkfifo(kControlSocket, 0666)); }},
        {"directory of nobody with a file in it",
         [&] {
             ASSERT_EQ(0, mkdir(kControlSocket, 0755));
             writeFile(std::string(kControlSocket) + "/inside", kPrecious);
             ASSERT_EQ(0, chown(kControlSocket, nobodyUid(), nobodyUid()));
         }},
        {"socket of nobody, listening",
         [&] {
             squatter.reset(new Squatter);
             ASSERT_TRUE(squatter->start(kControlSocket));
         }},
    };
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.what);
        removePath(kControlSocket);
        p.plant();
        if (HasFatalFailure()) return;
        {
            Service svc("tvxSyncSvc");
            ASSERT_TRUE(svc.ok()) << "the service did not take its socket path";
            struct stat st;
            ASSERT_EQ(0, lstat(kControlSocket, &st));
            EXPECT_TRUE(S_ISSOCK(st.st_mode));
            EXPECT_EQ(0u, st.st_uid);
            EXPECT_EQ(0600u, st.st_mode & 07777);
            EXPECT_EQ(kStatusAtStart, request("status"));
        }
        if (victim) {
            EXPECT_EQ(kPrecious, victim->bytes());
        }
        // Start-up probes may have reached the squatter before the service
        // took the name over, but no request did.
        if (squatter) {
            for (long bytes : squatter->connections(0, milliseconds(100))) EXPECT_EQ(0, bytes);
        }
        victim.reset();
        squatter.reset();
    }
    // The planted directory was moved aside with its contents, not removed.
    std::string aside;
    ASSERT_EQ(0, shell(std::string("ls -d ") + kControlSocket + ".planted-* 2>/dev/null", &aside));
    while (!aside.empty() && aside.back() == '\n') aside.pop_back();
    EXPECT_EQ(kPrecious, readFile(aside + "/inside"));
}

// What a refused peer does leaves no trace another user could use to fill a
// disk: the service logs nothing about it, and no file in /tmp grows.
TEST_F(ServiceSafetyTest, RefusedPeersAreLoggedNowhere)
{
    Service svc("tvxSyncSvc");
    ASSERT_TRUE(svc.ok());
    writeFile(kLogFile, "");
    ASSERT_EQ(0, chmod(kControlSocket, 0666));
    std::string before;
    ASSERT_EQ(0, shell("ls -lAn --time-style=+ /tmp", &before));
    // 200 connections of nobody, each with a request.
    EXPECT_EQ(0, runInChild(
                     [] {
                         for (int i = 0; i < 200; ++i) {
                             int fd = -1;
                             for (int tries = 0; tries < 1000 && fd < 0; ++tries) {
                                 fd = connectTo(kControlSocket);
                                 if (fd < 0) usleep(1000);
                             }
                             if (fd < 0) return 1;
                             // The service may close before the request is
                             // even sent.
                             if (send(fd, "status", 6, MSG_NOSIGNAL) != 6 && errno != EPIPE && errno != ECONNRESET) {
                                 return 2;
                             }
                             char c;
                             pollfd p{fd, POLLIN, 0};
                             // Closed unserved: no reply byte.
                             if (poll(&p, 1, 5000) != 1 || read(fd, &c, 1) > 0) return 3;
                             close(fd);
                         }
                         return 0;
                     },
                     milliseconds(60000), true));
    std::string after;
    ASSERT_EQ(0, shell("ls -lAn --time-style=+ /tmp", &after));
    EXPECT_EQ(before, after);
    EXPECT_EQ("", readFile(kLogFile));
    EXPECT_EQ(kStatusAtStart, request("status"));
}

// Temporaries of the failed-sector file that a killed service may leave are
// removed at start-up only when they are plain files of the service's user:
// a link or a file of another user planted under such a name stays, and
// nothing is followed.
TEST_F(ServiceSafetyTest, StartUpCleansOnlyItsOwnStaleTemporaries)
{
    TempDir dir;
    Victim target(dir.file("victim"));
    Victim hardTarget(dir.file("hard"));
    const std::string stale = "/tmp/.FailedSectors.AAAAAA";
    const std::string symlinked = "/tmp/.FailedSectors.BBBBBB";
    const std::string linked = "/tmp/.FailedSectors.CCCCCC";
    const std::string theirs = "/tmp/.FailedSectors.DDDDDD";
    writeFile(stale, "left by a killed run");
    ASSERT_EQ(0, symlink(target.path().c_str(), symlinked.c_str()));
    ASSERT_EQ(0, link(hardTarget.path().c_str(), linked.c_str()));
    Victim nobodys(theirs, nobodyUid());

    Service svc("tvxSyncSvc");
    ASSERT_TRUE(svc.ok());
    struct stat st;
    EXPECT_NE(0, lstat(stale.c_str(), &st)) << "a stale temporary was kept";
    EXPECT_EQ(0, lstat(symlinked.c_str(), &st));
    EXPECT_EQ(0, lstat(theirs.c_str(), &st));
    EXPECT_EQ(kPrecious, target.bytes());
    EXPECT_EQ(kPrecious, hardTarget.bytes());
    EXPECT_EQ(kPrecious, nobodys.bytes());
    EXPECT_EQ(kStatusAtStart, request("status"));
    for (const std::string& p : {symlinked, linked, theirs}) removePath(p);
}

// Regression: the service built with the emulated SCSI layer took the digests
// of whatever answered at the emulator's rendezvous in /tmp, which any user
// can bind first; a storage server of another user could then make it skip
// blocks that differ. It now talks only to an emulator of root or of its own
// user: the compare stage finds no device and the job fails, untouched.
TEST_F(ControlSafetyTest, StorageServerOfAnotherUserIsNotTrusted)
{
    TVX_REQUIRE(access(kSetpriv, X_OK) == 0, "setpriv (util-linux)");
    // A copy of the emulator that nobody can run, wherever the build tree is.
    TempDir dir;
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    const std::string emuCopy = dir.file("tvxStorageEmu");
    ASSERT_EQ(0, shell("cp '" + binPath("tvxStorageEmu") + "' '" + emuCopy + "' && chmod 0755 '" + emuCopy + "'"));
    std::string source = randomBytes(1 << 20, 1), before = randomBytes(1 << 20, 2);
    writeFile(dir.file("src.img"), source);
    writeFile(dir.file("dest.img"), before);
    ASSERT_EQ(0, chmod(dir.file("src.img").c_str(), 0644));
    StorageEmu emu({dir.file("src.img")}, {}, dir.path(),
                   {kSetpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", emuCopy});
    ASSERT_TRUE(emu.ok());
    Service svc;
    ASSERT_TRUE(svc.ok());

    for (const char* mode : {" --microscan", ""}) {
        SCOPED_TRACE(mode);
        std::string status = runJob("--source " + dir.file("src.img") + " --dest " + dir.file("dest.img") +
                                    " --length 1M" + mode);
        EXPECT_EQ("Failed", field(status, "Status")) << status;
        EXPECT_EQ("0", field(status, "WriteLocalSize"));
        EXPECT_EQ("", request("release"));
    }
    EXPECT_TRUE(readFile(dir.file("dest.img")) == before);
}

}  // namespace
