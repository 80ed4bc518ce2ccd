// A storage server or a source device that stops answering never holds the
// control socket: every command is answered at once while a stage waits,
// and an aborted job ends as soon as the request in flight returns (the
// storage server's command at its time-out at the latest), not one time-out
// per block.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "support/Client.h"
#include "support/Devices.h"
#include "support/Harness.h"
#include "support/Launchers.h"

using namespace tvxtest;
using std::chrono::milliseconds;

namespace {

const size_t kBlock = 4096;

// Replies must come promptly: far inside any stall below.
const milliseconds kPrompt(3000);

std::string prompt(const std::string& req) { return request(req, kPrompt); }

// Every block of `after` in [0, length) is the source's or the old one.
void expectBlocksSourceOrOld(const std::string& after, const std::string& source, const std::string& before)
{
    ASSERT_EQ(after.size(), before.size());
    for (size_t at = 0; at < after.size(); at += kBlock) {
        std::string b = after.substr(at, kBlock);
        if (b != source.substr(at, kBlock) && b != before.substr(at, kBlock)) {
            ADD_FAILURE() << "block at " << at << " is neither the source's nor the old one";
            return;
        }
    }
}

class StallTest : public testing::Test {
protected:
    void SetUp() override { TVX_REQUIRE_PRIVATE_TMP(); }
    TempDir dir;
};

}  // namespace

// The storage server holds the second digest command for longer than the
// test runs (the driver-like time-out is 60 s): the compare stage waits in
// it, and every command is still answered at once. The job ends only when
// the held reply comes (here: SIGUSR1 to the emulator).
TEST_F(StallTest, StalledStorageServerNeverHoldsTheControlSocket)
{
    const size_t length = 2 << 20;
    std::string source = randomBytes(length, 1);
    std::string before = source.substr(0, length / 2) + randomBytes(length / 2, 2);
    writeFile(dir.file("src.img"), source);
    writeFile(dir.file("dest.img"), before);
    StorageEmu emu({dir.file("src.img")}, {"--stall-after", "1", "--sg-timeout-ms", "60000"}, dir.path());
    ASSERT_TRUE(emu.ok());
    Service svc;
    ASSERT_TRUE(svc.ok());

    const std::string args = "--source " + dir.file("src.img") + " --dest " + dir.file("dest.img") +
                             " --length 2M -b 4k -c 16 --microscan";
    ASSERT_EQ(request("set " + args), "");
    ASSERT_EQ(request("start"), "");
    // Command 1 answers blocks 0 to 127; block 128 asks command 2, which is
    // held. The local read stage stops 16 buffers ahead of it.
    ASSERT_NE(waitField("ReadLocalSize", std::to_string((128 + 16) * kBlock), milliseconds(20000)), "")
        << request("status");

    auto t0 = std::chrono::steady_clock::now();
    struct Step {
        const char* req;
        const char* reply;   // nullptr: checked by `status`
        const char* status;  // the Status line afterwards
    } steps[] = {
        {"status", nullptr, "Running"},
        {"echo", nullptr, "Running"},
        {"pause", "", "Paused"},
        {"resume", "", "Running"},
        {"start", "Incorrect state", "Running"},
        {"set --length 1M", "Service is not free, please release it firstly!", "Running"},
        {"release", "Incorrect status to release!", "Running"},
        {"help", "Help message", "Running"},
        {"exit", "", "Running"},
        // abort is taken at once; the job can only end once the command in
        // flight returns.
        {"abort", "", "Running"},
        {"release", "Incorrect status to release!", "Running"},
        {"pause", "", "Paused"},
        {"abort", "", "Running"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.req);
        std::string reply = prompt(s.req);
        if (s.reply != nullptr) {
            EXPECT_EQ(reply, s.reply);
        } else if (std::string(s.req) == "echo") {
            EXPECT_EQ(field(reply, "Length"), std::to_string(length));
        } else {
            EXPECT_EQ(field(reply, "Status"), "Running");
        }
        EXPECT_EQ(field(prompt("status"), "Status"), s.status);
    }
    // Still held: nothing moved while the commands ran.
    std::string status = prompt("status");
    EXPECT_EQ(field(status, "ReadLocalSize"), std::to_string((128 + 16) * kBlock));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << "the stall did not hold";

    emu.child().signal(SIGUSR1);  // the held reply goes out
    status = waitStatus("Aborted", milliseconds(20000));
    EXPECT_EQ(field(status, "Status"), "Aborted");
    EXPECT_EQ(prompt("release"), "");
    expectBlocksSourceOrOld(readFile(dir.file("dest.img")), source, before);
}

// Regression: an aborted job went on asking a storage server that answers
// nothing, one command time-out for each block still in flight (16 buffers:
// 16 time-outs) before it showed Aborted. Now the command in flight is the
// last one. An abort that comes after the last block was handed out must
// not let the job claim Completed for blocks it never judged.
TEST_F(StallTest, AbortDoesNotWaitOneTimeOutPerBlockInFlight)
{
    const int timeoutMs = 2000;
    // The first digest command (blocks 0 to 127) is answered, every later
    // one is held. All blocks differ, so the first 128 are copied; block 128
    // asks the held command.
    struct Case {
        const char* name;
        size_t blocks;
        int buffers;
    } cases[] = {
        {"abort mid-range", 512, 16},
        {"abort after the last block was handed out", 128 + 16, 160},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t length = c.blocks * kBlock;
        std::string source = randomBytes(length, 1);
        std::string before = randomBytes(length, 2);
        writeFile(dir.file("src.img"), source);
        writeFile(dir.file("dest.img"), before);
        StorageEmu emu({dir.file("src.img")}, {"--stall-after", "1", "--sg-timeout-ms", std::to_string(timeoutMs)},
                       dir.path());
        ASSERT_TRUE(emu.ok());
        Service svc;
        ASSERT_TRUE(svc.ok());
        ASSERT_EQ(request("set --source " + dir.file("src.img") + " --dest " + dir.file("dest.img") + " --length " +
                          std::to_string(length) + " -b 4k -c " + std::to_string(c.buffers) + " --microscan"),
                  "");
        ASSERT_EQ(request("start"), "");
        // Block 127 is written: the compare stage has long moved on to block
        // 128 and waits in the held command, with 16 blocks behind it.
        ASSERT_NE(waitField("WriteLocalSize", std::to_string(128 * kBlock), milliseconds(20000)), "")
            << request("status");
        EXPECT_EQ(field(request("status"), "ReadLocalSize"), std::to_string((128 + 16) * kBlock));

        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(prompt("abort"), "");
        std::string status = waitStatus("Aborted", milliseconds(60000));
        auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_EQ(field(status, "Status"), "Aborted");
        // One time-out (the one in flight), not sixteen.
        EXPECT_LT(took.count(), 3 * timeoutMs) << "abort took " << took.count() << " ms";
        // Block 128, whose query failed, is copied; the blocks behind it
        // pass unjudged.
        EXPECT_EQ(field(status, "WriteLocalSize"), std::to_string(129 * kBlock));
        EXPECT_EQ(prompt("release"), "");
        std::string after = readFile(dir.file("dest.img"));
        expectBlocksSourceOrOld(after, source, before);
        EXPECT_TRUE(after.compare(0, 129 * kBlock, source, 0, 129 * kBlock) == 0) << "a judged block not copied";
        EXPECT_TRUE(after.compare(129 * kBlock, std::string::npos, before, 129 * kBlock, std::string::npos) == 0)
            << "an unjudged block was written";
    }
}

// The source device holds its reads (nbdkit's pause filter): the remote
// read stage waits in a read, every command is answered at once, and the
// aborted job ends when the device answers again.
TEST_F(StallTest, StalledSourceDeviceNeverHoldsTheControlSocket)
{
    TVX_REQUIRE(haveNbdFuse(), "nbdkit and nbdfuse (root, /dev/fuse)");
    const size_t length = 1 << 20;
    std::string source = randomBytes(length, 1);
    std::string before = randomBytes(length, 2);
    writeFile(dir.file("src.img"), source);
    writeFile(dir.file("dest.img"), before);
    const std::string control = dir.file("pause.sock");
    NbdFile src(dir.path(), {"--filter=pause", "file", "file=" + dir.file("src.img"), "pause-control=" + control});
    ASSERT_TRUE(src.ok());
    ASSERT_TRUE(waitForPath(control, milliseconds(5000)));
    StorageEmu emu({src.path()}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    Service svc;
    ASSERT_TRUE(svc.ok());
    ASSERT_TRUE(nbdHold(control, true));
    struct LetGo {
        std::string control;
        ~LetGo() { nbdHold(control, false); }
    } letGo{control};

    ASSERT_EQ(request("set --source " + src.path() + " --dest " + dir.file("dest.img") + " --length 1M -b 4k -c 4"),
              "");
    ASSERT_EQ(request("start"), "");
    ASSERT_NE(waitField("ReadLocalSize", std::to_string(4 * kBlock), milliseconds(20000)), "") << request("status");

    EXPECT_EQ(field(prompt("status"), "Status"), "Running");
    EXPECT_EQ(prompt("pause"), "");
    EXPECT_EQ(prompt("resume"), "");
    EXPECT_EQ(prompt("abort"), "");
    EXPECT_EQ(prompt("release"), "Incorrect status to release!");
    std::string status = prompt("status");
    EXPECT_EQ(field(status, "Status"), "Running");
    EXPECT_EQ(field(status, "ReadRemoteSize"), "0");

    ASSERT_TRUE(nbdHold(control, false));
    status = waitStatus("Aborted", milliseconds(20000));
    EXPECT_EQ(field(status, "Status"), "Aborted");
    EXPECT_EQ(prompt("release"), "");
    expectBlocksSourceOrOld(readFile(dir.file("dest.img")), source, before);
}
