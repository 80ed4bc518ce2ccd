// tvxSyncCtl, the command-line client, run as a program: against the real
// service, against a stand-in listener of this test that records what the
// client sends, against nothing, and against a squatter of another user.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/Client.h"
#include "support/Devices.h"
#include "support/Harness.h"
#include "support/Launchers.h"
#include "support/Paths.h"
#include "support/Processes.h"
#include "support/StandIn.h"

using namespace tvxtest;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// The client as a user runs it.
const char kCtl[] = "tvxSyncCtl";

class CtlTest : public testing::Test {
protected:
    void SetUp() override
    {
        TVX_REQUIRE_PRIVATE_TMP();
        TVX_REQUIRE_PROGRAM("tvxSyncCtl");
        removePath(kControlSocket);
    }
    void TearDown() override { removePath(kControlSocket); }
};

// A reply is printed exactly on standard output; a refusal (a command the
// service does not take in its state, or a word it does not know) goes to
// standard error, with exit status 1.
TEST_F(CtlTest, PrintsTheServiceRepliesExactly)
{
    TVX_REQUIRE_PROGRAM("tvxSyncSvc");
    Service svc("tvxSyncSvc");
    ASSERT_TRUE(svc.ok());
    struct Step {
        std::vector<std::string> args;
        std::string out;
        int code = 0;
        std::string err = "";
    };
    const std::vector<Step> steps = {
        {{"echo"}, kEchoDefaults},
        {{"help"}, "Help message"},
        {{"Status"}, "", 1, "Help message\n"},
        {{""}, "", 1, "Help message\n"},
        {{"pause"}, "", 1, "Incorrect state\n"},
        {{"abort"}, "", 1, "Incorrect state\n"},
        {{"release"}, "", 1, "Incorrect status to release!\n"},
        {{"set", "--source", "/dev/sdb", "-d", "/dev/sda", "--length", "1G", "--bogus"}, "", 1,
         "Incorrect parameters!\n"},
        {{"set", "--source", "/dev/sdb", "-d", "/dev/sda", "--length", "1G", "--microscan"}, ""},
        {{"echo"},
         "SourceDisk=/dev/sdb\nDestinationDisk=/dev/sda\nSourceOffset=0\nDestinationOffset=0\n"
         "Length=1073741824\nBlockSize=65536\nBlockCount=16\nAlignSize=512\nMicroScan=yes\n"},
        {{"set", "-s", "/dev/sdc"}, "", 1, "Service is not free, please release it firstly!\n"},
        {{"release"}, ""},
        {{"exit"}, ""},
        {{"status"}, kStatusAtStart},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.args.empty() ? std::string() : s.args[0]);
        RunResult r = runProgram(kCtl, s.args);
        EXPECT_EQ(s.code, r.exitCode) << r.err;
        EXPECT_EQ(s.out, r.out);
        EXPECT_EQ(s.err, r.err);
    }
}

// `COMMAND --help` (or -h, anywhere after the word) prints help and sends
// nothing, for the service's own words too: `abort --help` must not abort.
TEST_F(CtlTest, CommandHelpSendsNothing)
{
    StandIn standIn("");
    ASSERT_TRUE(standIn.ok());
    for (const char* word : {"set", "start", "pause", "resume", "abort", "release", "status", "echo", "help", "exit",
                             "report", "frobnicate", "sync", "watch", "probe", "diff"}) {
        for (const std::vector<std::string>& tail :
             std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"now", "--help"}}) {
            std::vector<std::string> args{word};
            args.insert(args.end(), tail.begin(), tail.end());
            SCOPED_TRACE(std::string(word) + " " + tail.back());
            RunResult r = runProgram(kCtl, args);
            EXPECT_EQ(0, r.exitCode) << r.err;
            EXPECT_NE(std::string::npos, r.out.find("tvxSyncCtl")) << r.out;
        }
    }
    std::vector<std::string> sent = standIn.requests();
    EXPECT_TRUE(sent.empty()) << sent.front();
}

TEST_F(CtlTest, SendsTheWordsAsOneRequestAndPrintsAnyReplyBytes)
{
    const std::string odd("no\0line\xff end", 13);
    StandIn standIn(odd);
    ASSERT_TRUE(standIn.ok());
    RunResult r = runProgram(kCtl, {"set", "-s", "/dev/x\ty", "--microscan"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(odd, r.out);

    // 1023 bytes is the most the service reads: sent whole. One more is
    // refused before anything is sent.
    const std::string most(1023, 'm');
    r = runProgram(kCtl, {most.substr(0, 500), most.substr(0, 522)});
    EXPECT_EQ(0, r.exitCode) << r.err;
    r = runProgram(kCtl, {most.substr(0, 500), most.substr(0, 523)});
    EXPECT_EQ(2, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("1023")) << r.err;
    EXPECT_EQ("", r.out);

    std::vector<std::string> got = standIn.requests();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("set -s /dev/x\ty --microscan", got[0]);
    EXPECT_EQ(most.substr(0, 500) + " " + most.substr(0, 522), got[1]);
}

// A reply without a line end gets one on a terminal and in a pipe; into a
// file it goes byte for byte.
TEST_F(CtlTest, AddsALineEndOnATerminalAndInAPipe)
{
    TVX_REQUIRE_PROGRAM("tvxSyncSvc");
    Service svc("tvxSyncSvc");
    ASSERT_TRUE(svc.ok());
    struct Case {
        const char* word;
        std::string screen;  // the terminal turns "\n" into "\r\n"
        std::string piped;
    };
    std::string status = kStatusAtStart;
    std::string statusScreen;
    for (char c : status) statusScreen += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const Case cases[] = {
        {"help", "Help message\r\n", "Help message\n"},
        {"status", statusScreen, status},
        {"exit", "", ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        PseudoTerminal pty;
        ASSERT_TRUE(pty.ok());
        RunResult r = runProgram(kCtl, {c.word}, milliseconds(60000), pty.slavePath());
        EXPECT_EQ(0, r.exitCode) << r.err;
        std::string screen;
        for (std::string got; !(got = pty.readSome(std::chrono::milliseconds(200))).empty();) screen += got;
        EXPECT_EQ(c.screen, screen);

        ASSERT_EQ(0, shell("timeout 60 '" + binPath(kCtl) + "' " + c.word + " | cat > '" + dir.file("piped") + "'"));
        EXPECT_EQ(c.piped, readFile(dir.file("piped")));
        r = runProgram(kCtl, {c.word});
        EXPECT_EQ(c.word == std::string("help") ? "Help message" : c.piped, r.out) << "into a file";
    }
}

TEST_F(CtlTest, ReportsAServiceThatIsNotRunning)
{
    RunResult r = runProgram(kCtl, {"status"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find(kControlSocket)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("No such file or directory")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("is tvxSyncSvc running?")) << r.err;

    // The socket file of a service that was killed: nobody listens.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kControlSocket);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    close(fd);
    r = runProgram(kCtl, {"status"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("Connection refused")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(kControlSocket)) << r.err;
}

// A user who may not open the service's socket (mode 0600, root's) is told
// so, not asked whether the service runs.
TEST_F(CtlTest, TellsAUserWhoMayNotUseTheServiceThatItsSocketIsRoots)
{
    TVX_REQUIRE(access("/usr/bin/setpriv", X_OK) == 0, "setpriv (util-linux)");
    TVX_REQUIRE_PROGRAM("tvxSyncSvc");
    // A copy of the client that nobody can run, wherever the build tree is.
    TempDir dir;
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    const std::string copy = dir.file("tvxSyncCtl");
    ASSERT_EQ(0, shell("cp '" + binPath(kCtl) + "' '" + copy + "' && chmod 0755 '" + copy + "'"));
    Service service("tvxSyncSvc");
    ASSERT_TRUE(service.ok());
    struct stat st;
    ASSERT_EQ(0, stat(kControlSocket, &st));
    ASSERT_EQ(0600u, st.st_mode & 07777);

    RunResult r = runProgram("/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", copy, "status"});
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ(std::string("tvxSyncCtl: cannot use the service at ") + kControlSocket +
                  ": Permission denied: the socket is root's (mode 0600): only root may talk to the service; run "
                  "tvxSyncCtl as root (sudo)\n",
              r.err);
}

TEST_F(CtlTest, UsageErrorsAndHelp)
{
    RunResult r = runProgram(kCtl, {});
    EXPECT_EQ(2, r.exitCode);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("Usage: tvxSyncCtl")) << r.err;

    r = runProgram(kCtl, {"--help"});
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("", r.err);
    for (const char* word : {"Usage: tvxSyncCtl", "set", "--source", "--dest", "--length", "--block-size", "--count",
                             "--source-offset", "--dest-offset", "--align", "--microscan", "start", "pause", "resume",
                             "abort", "release", "status", "echo", "help", "exit", "--timeout", "Exit status"}) {
        EXPECT_NE(std::string::npos, r.out.find(word)) << "--help lacks " << word;
    }

    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--timeout"}, {"--timeout", "0", "status"}, {"--timeout=abc", "status"},
          {"--timeout", "5"}}) {
        r = runProgram(kCtl, bad);
        EXPECT_EQ(2, r.exitCode) << bad[0];
        EXPECT_NE(std::string::npos, r.err.find("Usage")) << r.err;
    }
}

TEST_F(CtlTest, GivesUpOnAStalledServiceWithinItsTimeout)
{
    // A service that takes the request and never answers.
    {
        StandIn mute("", false);
        ASSERT_TRUE(mute.ok());
        auto t0 = Clock::now();
        RunResult r = runProgram(kCtl, {"--timeout", "1", "status"});
        auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
        EXPECT_EQ(1, r.exitCode);
        EXPECT_NE(std::string::npos, r.err.find("within 1 s")) << r.err;
        EXPECT_LT(took, 20000);
        EXPECT_EQ(std::vector<std::string>{"status"}, mute.requests());
    }
    // A service whose listen queue is full: the connect itself waits.
    int ls = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kControlSocket);
    ASSERT_EQ(0, bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, listen(ls, 0));
    // Fill the queue (a backlog of 0 admits one waiting connection).
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        int f = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            fillers.push_back(f);
        } else {
            close(f);
        }
    }
    ASSERT_FALSE(fillers.empty());
    RunResult r = runProgram(kCtl, {"--timeout=1.5", "status"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("did not accept a connection within 1500 ms")) << r.err;
    for (int f : fillers) close(f);
    close(ls);
}

TEST_F(CtlTest, RefusesASocketPlantedByAnotherUser)
{
    TVX_REQUIRE(geteuid() == 0, "root, to run a squatter as nobody");
    Squatter squatter;
    ASSERT_TRUE(squatter.start(kControlSocket));
    const std::string nobody = std::to_string(nobodyUid());

    // The socket file is the squatter's: refused before connecting.
    RunResult r = runProgram(kCtl, {"set", "-s", "/dev/secret"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("belongs to uid " + nobody)) << r.err;
    EXPECT_TRUE(squatter.connections(0, milliseconds(200)).empty());

    // The file made to look like root's: the listening process still is
    // the squatter's, so the connection is dropped without a byte.
    ASSERT_EQ(0, lchown(kControlSocket, 0, 0));
    r = runProgram(kCtl, {"set", "-s", "/dev/secret"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("served by uid " + nobody)) << r.err;
    EXPECT_EQ(std::vector<long>{0}, squatter.connections(1, milliseconds(10000)));

    // Not a socket at all.
    removePath(kControlSocket);
    writeFile(kControlSocket, "");
    r = runProgram(kCtl, {"status"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("not a socket")) << r.err;
}

}  // namespace
