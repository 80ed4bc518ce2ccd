// The options of sync as the command line and a pair's file give them,
// parsed without a service.
#include <gtest/gtest.h>

#include <string>

#include "SyncCommand.h"
#include "support/Client.h"
#include "support/Harness.h"
#include "support/SyncFixture.h"

using namespace tvxtest;

namespace {

// --wait's bound: seconds, or a time with s, m (minutes, where a size's M
// is MiB), h or d; yes and no as a flag; anything else is a usage error
// that the real client reports before anything is sent.
TEST(SyncWait, TakesSecondsOrATimeWithItsUnit)
{
    const struct {
        const char* value;
        bool ok;
        bool wait;
        long long seconds;
    } cases[] = {
        {"", true, true, 0},        {"yes", true, true, 0},     {"no", true, false, 0},
        {"45", true, true, 45},     {"90s", true, true, 90},    {"30m", true, true, 1800},
        {"12h", true, true, 43200}, {"2d", true, true, 172800}, {"31d", true, true, 31 * 86400},
        {"0", false, false, 0},     {"0s", false, false, 0},    {"32d", false, false, 0},
        {"10M", false, false, 0},   {"1.5h", false, false, 0},  {"5x", false, false, 0},
        {"m", false, false, 0},     {"12hh", false, false, 0},  {"99999999999999999999s", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        SyncOptions o;
        std::string message;
        const std::string wait = *c.value != 0 ? std::string("--wait=") + c.value : "--wait";
        const SyncCommandOutcome got = parseSyncCommand({"sync", "-s", "/a", "-d", "/b", wait}, &o, &message);
        ASSERT_EQ(c.ok ? SYNC_RUN : SYNC_USAGE_ERROR, got) << message;
        if (!c.ok) {
            EXPECT_TRUE(contains(message, "bad --wait '" + std::string(c.value) + "'")) << message;
            continue;
        }
        EXPECT_EQ(c.wait, o.wait);
        EXPECT_EQ(c.seconds, static_cast<long long>(o.waitBound.count()));
    }
    RunResult r = runProgram(kCtl, {"sync", "-s", "/a", "-d", "/b", "--wait=10M"});
    EXPECT_EQ(2, r.exitCode);
    EXPECT_TRUE(contains(r.err, "bad --wait '10M': give a time above 0 and at most 31 days: seconds, or a whole "
                                "number with s, m (minutes), h or d"))
        << r.err;
}

}  // namespace
