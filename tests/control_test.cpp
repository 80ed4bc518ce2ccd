// The command interpreter driven in-process through Controller::execute, the
// way the socket loop drives it: the dispatcher as a table of requests and
// replies, the cut of a long reply, the status text and its failed-sector
// file, and the log's rules.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Controller.h"
#include "support/Client.h"
#include "support/Harness.h"
#include "support/Paths.h"

using namespace tvxtest;

namespace {

// Each test starts and ends with the controller free and at its defaults; a
// test that builds a job releases it.
class ControlTest : public testing::Test {
protected:
    void SetUp() override
    {
        TVX_REQUIRE_PRIVATE_TMP();
        ASSERT_EQ(Controller::STATE_FREE, controller.state.load());
        ASSERT_EQ(kEchoDefaults, interpret("echo"));
        removePath(kFailedSectorsFile);
        removePath(kLogFile);
    }
    void TearDown() override
    {
        if (controller.state != Controller::STATE_FREE) interpret("release");
        removePath(kFailedSectorsFile);
        removePath(kLogFile);
    }
};

const char kHelp[] = "Help message";

TEST_F(ControlTest, DispatcherRepliesInFreeState)
{
    struct Case {
        std::string request;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"help", kHelp},
        {"echo", kEchoDefaults},
        {"status", kStatusAtStart},
        {"exit", ""},
        {"start", "Incorrect state"},
        {"pause", "Incorrect state"},
        {"resume", "Incorrect state"},
        {"abort", "Incorrect state"},
        {"release", "Incorrect status to release!"},
        // Blanks and tabs separate; the rest of the request is ignored.
        {"  status", kStatusAtStart},
        {"\t\tstatus", kStatusAtStart},
        {" \t status extra words\n", kStatusAtStart},
        {"echo --source /dev/sdb", kEchoDefaults},
        {"exit\tstatus", ""},
        {"help me", kHelp},
        // The word must match exactly: case, line ends and prefixes count.
        {"STATUS", kHelp},
        {"Status", kHelp},
        {"Echo", kHelp},
        {"HELP", kHelp},
        {"status\n", kHelp},
        {"status\r\n", kHelp},
        {"echo\r", kHelp},
        {"stat", kHelp},
        {"statuses", kHelp},
        {"status,", kHelp},
        {"\xff\xfe", kHelp},
        {std::string(200, 'x'), kHelp},
        // No token at all.
        {"", kHelp},
        {" ", kHelp},
        {"\t \t  ", kHelp},
        {"\n", kHelp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("request '" + c.request + "'");
        EXPECT_EQ(c.reply, interpret(c.request));
        // Nothing of these changes the job or its parameters.
        EXPECT_EQ(Controller::STATE_FREE, controller.state.load());
        EXPECT_EQ(kEchoDefaults, interpret("echo"));
    }
}

TEST_F(ControlTest, RequestWithoutAWordKeepsTheLastCommandInEveryState)
{
    const char* const blanks[] = {"", " ", "\t", " \t \t"};
    auto checkBlanks = [&](Controller::State expected, const char* lastWord) {
        for (const char* b : blanks) {
            SCOPED_TRACE(std::string("request '") + b + "'");
            EXPECT_EQ(kHelp, interpret(b));
            EXPECT_STREQ(lastWord, controller.command);
            EXPECT_EQ(expected, controller.state.load());
        }
    };

    EXPECT_EQ(kEchoDefaults, interpret("\techo"));
    checkBlanks(Controller::STATE_FREE, "echo");
    EXPECT_EQ(kHelp, interpret("bogus words"));
    checkBlanks(Controller::STATE_FREE, "bogus");

    // A job built from the defaults: READY, nothing started.
    ASSERT_EQ("", interpret("set"));
    ASSERT_EQ(Controller::STATE_READY, controller.state.load());
    BufferQueue* queue = controller.freeQueue;
    ASSERT_NE(nullptr, queue);
    EXPECT_EQ(kHelp, interpret("HELP"));
    checkBlanks(Controller::STATE_READY, "HELP");
    EXPECT_EQ(queue, controller.freeQueue);
    EXPECT_EQ("Status=Ready", interpret("status").substr(0, 12));
    checkBlanks(Controller::STATE_READY, "status");

    EXPECT_EQ("", interpret("release"));
    EXPECT_EQ(Controller::STATE_FREE, controller.state.load());

    // A job that has ended: image files have no SCSI generic device for the
    // compare stage, so the job fails at once.
    TempDir dir;
    writeFile(dir.file("src"), std::string(65536, 's'));
    writeFile(dir.file("dst"), std::string(65536, 'd'));
    ASSERT_EQ("", interpret("set -s " + dir.file("src") + " -d " + dir.file("dst") + " -l 64k"));
    ASSERT_EQ("", interpret("start"));
    pollUntil([] { return controller.state == Controller::STATE_FAILED; }, std::chrono::seconds(20),
              std::chrono::milliseconds(5));
    ASSERT_EQ(Controller::STATE_FAILED, controller.state.load());
    EXPECT_EQ(kHelp, interpret("Release"));
    checkBlanks(Controller::STATE_FAILED, "Release");
    EXPECT_EQ("", interpret("release"));
    EXPECT_EQ(Controller::STATE_FREE, controller.state.load());
}

TEST_F(ControlTest, CommandWordIsCutTo63Characters)
{
    // 63 characters are kept, so a word that only matches after its 63rd
    // character is not a command, and one longer word is stored cut.
    std::string word(100, 'w');
    EXPECT_EQ(kHelp, interpret(word + " tail"));
    EXPECT_EQ(std::string(63, 'w'), controller.command);
    EXPECT_EQ(kHelp, interpret(std::string(63, 'e') + "echo"));
    EXPECT_EQ(std::string(63, 'e'), controller.command);
}

TEST_F(ControlTest, LongReplyIsCutToOneLessThanTheBuffer)
{
    // The echo text has L bytes: a buffer of L or more takes it whole (L:
    // without a terminating NUL), a buffer of fewer bytes gets size - 1.
    const int L = static_cast<int>(kEchoDefaults.size());
    struct Case {
        int size;
        int expectedLen;
    };
    const Case cases[] = {
        {1024, L}, {L + 1, L}, {L, L}, {L - 1, L - 2}, {2, 1}, {1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("buffer of " + std::to_string(c.size) + " bytes");
        EXPECT_EQ(kEchoDefaults.substr(0, static_cast<size_t>(c.expectedLen)), interpret("echo", c.size));
    }

    // With the socket loop's 1024 bytes: a status text of exactly 1024
    // bytes passes whole, one of 1025 arrives as 1023. Two device paths of
    // 255 characters (a job that is built but never started opens no
    // device) and a current speed of 2 * 10^k MB/s, printed with all its
    // k + 1 digits, make the text as long as wanted.
    ASSERT_EQ("", interpret("set -s " + std::string(255, 's') + " -d " + std::string(255, 'd')));
    const size_t base = interpret("status", 4096).size();  // speed "0.0": one digit
    ASSERT_LT(base, 1024u);
    const int k = static_cast<int>(1024 - base);
    controller.currentSpeed = 2 * std::pow(10.0, k);
    std::string full = interpret("status", 4096);
    ASSERT_EQ(1024u, full.size());
    EXPECT_EQ(full, interpret("status"));
    controller.currentSpeed = 2 * std::pow(10.0, k + 1);
    std::string over = interpret("status", 4096);
    ASSERT_EQ(1025u, over.size());
    EXPECT_EQ(over.substr(0, 1023), interpret("status"));
    EXPECT_EQ("", interpret("release"));
}

TEST_F(ControlTest, StatusAfterStartUpAndItsFailedSectorFile)
{
    EXPECT_EQ(kStatusAtStart, interpret("status"));
    struct stat st;
    ASSERT_EQ(0, lstat(kFailedSectorsFile, &st)) << "status did not create " << kFailedSectorsFile;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(geteuid(), st.st_uid);

    // The file is rewritten by every status: a shorter list leaves only its
    // own entries.
    controller.vFailedSectors = {7, 4294967301ULL, 0};
    std::string text = interpret("status");
    EXPECT_EQ("3", field(text, "FailedSectorCount"));
    EXPECT_EQ("7, 4294967301, 0, ", readFile(kFailedSectorsFile));
    controller.vFailedSectors = {12};
    interpret("status");
    EXPECT_EQ("12, ", readFile(kFailedSectorsFile));
    controller.vFailedSectors.clear();
    EXPECT_EQ(kStatusAtStart, interpret("status"));
    EXPECT_EQ("", readFile(kFailedSectorsFile));
}

TEST_F(ControlTest, StatusFormatsEveryField)
{
    long hz = sysconf(_SC_CLK_TCK);
    ASSERT_GT(hz, 0);
    controller.blockCount = 3000000000u;  // above INT_MAX: shown signed
    controller.blockSize = 4294967295u;
    controller.srcOffset = 18446744073709551615ULL;
    controller.readLocalSize = 1ULL << 40;
    controller.sameDataSize = 3;
    controller.readRemoteSize = 4;
    controller.writeLocalSize = 5;
    controller.usedTicks = static_cast<clock_t>(hz * 5 / 2);  // 2.5 s
    controller.currentSpeed = 12.345;
    controller.averageSpeed = 99.99;
    std::string text = interpret("status");
    EXPECT_EQ("-1294967296", field(text, "BlockCount"));
    EXPECT_EQ("-1", field(text, "BlockSize"));
    EXPECT_EQ("18446744073709551615", field(text, "SourceOffset"));
    EXPECT_EQ("1099511627776", field(text, "ReadLocalSize"));
    EXPECT_EQ("3", field(text, "SameDataSize"));
    EXPECT_EQ("4", field(text, "ReadRemoteSize"));
    EXPECT_EQ("5", field(text, "WriteLocalSize"));
    EXPECT_EQ("2", field(text, "UsedSeconds"));
    EXPECT_EQ("12.3 MB/s", field(text, "CurrentSpeed"));
    EXPECT_EQ("100.0 MB/s", field(text, "AverageSpeed"));
    // echo shows the same parameters the same way.
    std::string echo = interpret("echo");
    EXPECT_EQ("-1294967296", field(echo, "BlockCount"));
    EXPECT_EQ("18446744073709551615", field(echo, "SourceOffset"));

    controller.blockCount = 16;
    controller.blockSize = 65536;
    controller.srcOffset = 0;
    controller.readLocalSize = 0;
    controller.sameDataSize = 0;
    controller.readRemoteSize = 0;
    controller.writeLocalSize = 0;
    controller.usedTicks = 0;
    controller.currentSpeed = 0;
    controller.averageSpeed = 0;
    EXPECT_EQ(kStatusAtStart, interpret("status"));
}

TEST_F(ControlTest, LogAppendsOnlyToAnExistingFile)
{
    controller.log("Start sync!");
    struct stat st;
    EXPECT_NE(0, lstat(kLogFile, &st)) << "log created " << kLogFile;

    writeFile(kLogFile, "earlier line\n");
    ASSERT_EQ(0, chmod(kLogFile, 0644));
    controller.log("Start sync!");
    controller.log("");
    controller.log("Media Error!");
    EXPECT_EQ("earlier line\nStart sync!\n\nMedia Error!\n", readFile(kLogFile));
}

}  // namespace
