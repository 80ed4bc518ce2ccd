// Hostile requests, each through the real socket (the real service) and
// in-process (Controller::execute fed as the socket loop feeds it): NUL
// bytes, invalid UTF-8, requests of 1023 bytes and more, hundreds of tokens,
// and option values at every integer boundary. Each gets its exact reply and
// leaves exactly the parameters it names; nothing ends the service.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Controller.h"
#include "support/Client.h"
#include "support/Harness.h"
#include "support/Launchers.h"

using namespace tvxtest;

namespace {

using Send = std::function<std::string(const std::string&)>;

std::string S(const char* bytes, size_t n) { return std::string(bytes, n); }

const char kHelp[] = "Help message";
const char kBad[] = "Incorrect parameters!";

struct Case {
    std::string name;
    std::string req;
    std::string reply;
    // After the request: the echo field that must show, and its value.
    std::string key, value;
};

std::vector<Case> requestCases()
{
    std::string status = kStatusAtStart;
    std::vector<Case> cases = {
        {"NUL ends the request", S("status\0set -s /dev/evil", 23), status, "SourceDisk", ""},
        {"NUL first", S("\0status", 7), kHelp, "", ""},
        {"NUL inside the word", S("sta\0tus", 7), kHelp, "", ""},
        {"NUL in a value", S("set -s /dev/a\0b -d x", 20), "", "SourceDisk", "/dev/a"},
        {"invalid UTF-8 word", "\xc3\x28\xa0\xa1 status", kHelp, "", ""},
        {"invalid UTF-8 after the word", "status \xff\xfe\xfd", status, "", ""},
        {"overlong UTF-8 slash in a path", "set -s /dev/\xc0\xaf\xff -d /dev/\xed\xa0\x80", "", "SourceDisk",
         "/dev/\xc0\xaf\xff"},
        {"control characters", "set -s \x01\x02\x1b[2J -d \x7f", "", "SourceDisk", "\x01\x02\x1b[2J"},
        {"1023 bytes, word first", "status" + std::string(1017, ' '), status, "", ""},
        {"1023 bytes, word last", std::string(1017, ' ') + "status", status, "", ""},
        {"1024 bytes: the last byte is cut", std::string(1018, ' ') + "status", kHelp, "", ""},
        {"4096 bytes", "echo" + std::string(4092, 'x'), kHelp, "", ""},
        {"4096 bytes, word first", "echo " + std::string(4091, 'x'), kEchoDefaults, "", ""},
        {"path of 1000 bytes cut to 255", "set -s " + std::string(1000, 'p'), "", "SourceDisk",
         std::string(255, 'p')},
    };
    // Hundreds of tokens: only the first 64 count. A bad option as token 65
    // is never seen; a value-taking option as token 64 loses its value.
    std::string many = "set";
    for (int i = 1; i < 64; ++i) many += " -c" + std::to_string(i % 9 + 1);
    cases.push_back({"64 tokens, then a bad option", many + " --bogus", "", "BlockCount", "1"});
    std::string nopes;
    for (int i = 0; i < 236; ++i) nopes += " --nope";
    cases.push_back({"300 tokens", many + nopes, "", "BlockCount", "1"});
    std::string last = "set";
    for (int i = 1; i < 63; ++i) last += " x";
    cases.push_back({"value-taking option as the 64th token", last + " -c 5", kBad, "BlockCount", "16"});
    std::string tabs = "echo";
    for (int i = 0; i < 500; ++i) tabs += "\t.";
    cases.push_back({"500 tab-separated tokens", tabs, kEchoDefaults, "", ""});
    return cases;
}

// Option values at the integer boundaries: the reply of `set` and the
// value echo shows afterwards. Every `set` names a usable job apart from the
// value under test, so the reply tells whether that value is usable.
std::vector<Case> boundaryCases()
{
    const std::string base = "set -s x -d y -b 512 -c 1 --align 512 --length 0 ";
    auto c = [&](const std::string& opt, const std::string& value, const std::string& reply, const std::string& key,
                 const std::string& shown) {
        return Case{opt + " " + value, base + opt + " " + value, reply, key, shown};
    };
    return {
        // 64-bit sizes: clamped to the signed range, then times the unit,
        // modulo 2^64; usable while offset + length fits a device position.
        c("--length", "0", "", "Length", "0"),
        c("--length", "9223372036854775807", "", "Length", "9223372036854775807"),
        c("--length", "9223372036854775808", "", "Length", "9223372036854775807"),
        c("--length", "18446744073709551615", "", "Length", "9223372036854775807"),
        c("--length", "99999999999999999999999999", "", "Length", "9223372036854775807"),
        c("--length", "-1", kBad, "Length", "18446744073709551615"),
        c("--length", "-9223372036854775808", kBad, "Length", "9223372036854775808"),
        c("--length", "-9223372036854775809", kBad, "Length", "9223372036854775808"),
        c("--length", "8589934591G", "", "Length", "9223372035781033984"),
        c("--length", "8589934592G", kBad, "Length", "9223372036854775808"),
        c("--length", "0x7fffffffffffffffK", kBad, "Length", "18446744073709550592"),
        c("--length", "0x8000000000000000", "", "Length", "9223372036854775807"),
        c("--length", "01000000000000000000000", "", "Length", "9223372036854775807"),
        c("--length=1 --dest-offset", "9223372036854775806", "", "DestinationOffset", "9223372036854775806"),
        c("--length=1 --dest-offset", "9223372036854775807", kBad, "DestinationOffset", "9223372036854775807"),
        c("--length=1 --source-offset", "9223372036854775807", kBad, "SourceOffset", "9223372036854775807"),
        c("--source-offset", "-1", kBad, "SourceOffset", "18446744073709551615"),
        // 32-bit values: the low 32 bits of the size, shown signed; a block
        // or alignment of 0 or above 2^31 - 1 cannot be used.
        c("-b", "4294967808", "", "BlockSize", "512"),
        c("-b", "4294967296", kBad, "BlockSize", "0"),
        c("-b", "4294967295", kBad, "BlockSize", "-1"),
        c("-b", "2147483648", kBad, "BlockSize", "-2147483648"),
        c("-b", "-512", kBad, "BlockSize", "-512"),
        c("-b", "1k", "", "BlockSize", "1024"),
        c("-b", "2048M", kBad, "BlockSize", "-2147483648"),
        c("-b", "4G", kBad, "BlockSize", "0"),
        c("--align", "1", "", "AlignSize", "1"),
        c("--align", "0", kBad, "AlignSize", "0"),
        c("--align", "2147483648", kBad, "AlignSize", "-2147483648"),
        c("--align", "4294967296", kBad, "AlignSize", "0"),
        c("--align", "4294967297", "", "AlignSize", "1"),
        // The count is read with %u: glibc keeps the low 32 bits.
        c("-c", "0", kBad, "BlockCount", "0"),
        c("-c", "4294967295", kBad, "BlockCount", "-1"),
        c("-c", "-1", kBad, "BlockCount", "-1"),
        c("-c", "4294967296", kBad, "BlockCount", "0"),
        c("-c", "4294967298", "", "BlockCount", "2"),
        c("-c", "abc", "", "BlockCount", "1"),
    };
}

// Runs every case through `send`, from the defaults each time.
void runCases(const std::vector<Case>& cases, const Send& send)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(c.req), c.reply);
        std::string echo = send("echo");
        if (!c.key.empty()) {
            EXPECT_EQ(field(echo, c.key), c.value) << echo;
        }
        // Back to the defaults: release a built job; after a refused one,
        // build a plain job from its leftovers and release that.
        if (send("release") != "") {
            send("set -s x -d y -b 512 -c 1 --align 512 --length 0 --source-offset 0 --dest-offset 0");
            send("release");
        }
        EXPECT_EQ(send("echo"), kEchoDefaults);
        EXPECT_EQ(send("status"), kStatusAtStart);
    }
}

class HostileInputTest : public testing::Test {
protected:
    void SetUp() override { TVX_REQUIRE_PRIVATE_TMP(); }
};

}  // namespace

TEST_F(HostileInputTest, RequestsInProcess)
{
    ASSERT_EQ(controller.state.load(), Controller::STATE_FREE);
    // As the socket loop feeds it: one read of at most 1023 bytes into a
    // zeroed buffer, a reply buffer of 1024 bytes.
    const Send send = [](const std::string& req) { return interpret(req); };
    runCases(requestCases(), send);
    runCases(boundaryCases(), send);
}

TEST_F(HostileInputTest, RequestsThroughTheRealSocket)
{
    TVX_REQUIRE_PROGRAM("tvxSyncSvc");
    Service svc("tvxSyncSvc");
    ASSERT_TRUE(svc.ok());
    const Send send = [](const std::string& req) { return request(req); };
    runCases(requestCases(), send);
    runCases(boundaryCases(), send);
    EXPECT_TRUE(svc.child().running());
}
