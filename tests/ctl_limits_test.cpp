// The client's checks of a job's limits before set, held to the service's
// own: the real service, sent every boundary.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Job.h"
#include "support/Client.h"
#include "support/Harness.h"
#include "support/Launchers.h"

using namespace tvxtest;

namespace {

// The client's own limit checks and the service's set agree on every
// boundary: a job the client refuses is one the service refuses too, and
// the other way round.
TEST(SyncLimits, TheClientRefusesExactlyWhatTheServiceRefuses)
{
    TVX_REQUIRE_PRIVATE_TMP();
    Service svc("tvxSyncSvc");
    ASSERT_TRUE(svc.ok());
    const uint64_t twoTiB = uint64_t(1) << 41;
    const uint64_t mem = physicalMemory();
    auto job = [](std::function<void(JobParams&)> change) {
        JobParams s;
        s.source = "/dev/src";
        s.dest = "/dev/dst";
        s.length = 1 << 20;
        change(s);
        return s;
    };
    const std::vector<JobParams> cases = {
        job([](JobParams&) {}),
        job([](JobParams& s) { s.alignSize = 0; }),
        job([](JobParams& s) { s.alignSize = 1; }),
        job([](JobParams& s) { s.alignSize = 0x80000000u; }),
        job([](JobParams& s) { s.blockSize = 0; }),
        job([](JobParams& s) { s.blockSize = 1; }),
        job([](JobParams& s) { s.blockSize = 0x80000000u; }),
        job([](JobParams& s) { s.blockCount = 0; }),
        job([](JobParams& s) { s.blockCount = 1; }),
        job([&](JobParams& s) { s.blockCount = static_cast<uint32_t>(std::min<uint64_t>(mem / (65536 + 512) + 1, UINT32_MAX)); }),
        // Just over half of the memory.
        job([&](JobParams& s) { s.blockCount = static_cast<uint32_t>(std::min<uint64_t>(mem / 2 / (65536 + 512) + 1, UINT32_MAX)); }),
        job([](JobParams& s) { s.sourceOffset = INT64_MAX - s.length; }),
        job([](JobParams& s) { s.sourceOffset = INT64_MAX - s.length + 1; }),
        job([](JobParams& s) { s.destOffset = INT64_MAX - s.length + 1; }),
        job([](JobParams& s) { s.microscan = true; s.sourceOffset = 512; }),
        job([](JobParams& s) { s.microscan = true; s.sourceOffset = 513; }),
        job([](JobParams& s) { s.microscan = true; s.destOffset = 513; }),
        job([](JobParams& s) { s.microscan = true; s.blockSize = 511 * 512; }),
        job([](JobParams& s) { s.microscan = true; s.blockSize = 512 * 512; }),
        job([](JobParams& s) { s.microscan = true; s.blockSize = 1000; }),
        job([&](JobParams& s) { s.microscan = true; s.sourceOffset = twoTiB - s.length; }),
        job([&](JobParams& s) { s.microscan = true; s.sourceOffset = twoTiB - s.length + 512; }),
        job([&](JobParams& s) { s.sourceOffset = twoTiB; }),
    };
    for (const JobParams& s : cases) {
        std::string request_ = setRequest(s);
        SCOPED_TRACE(request_);
        std::string client = brokenLimit(s, mem);
        std::string reply = request(request_);
        EXPECT_EQ(client.empty(), reply.empty()) << "client: " << client << "\nservice: " << reply;
        if (!reply.empty()) {
            EXPECT_EQ("Incorrect parameters!", reply);
            // A refused set leaves its values (compare mode too) in the
            // service: a good set and a release restore the defaults.
            EXPECT_EQ("", request(setRequest(job([](JobParams&) {}))));
        }
        EXPECT_EQ("", request("release"));
    }
}

}  // namespace
