// End-to-end jobs through the real control socket: tvxSyncSvcEmu driven by
// requests, the source exported by tvxStorageEmu, image files and loop
// devices as disks. After "Completed" the destination's range equals the
// source's, the bytes around it are untouched, and the counters agree with
// what was changed.
#include <gtest/gtest.h>

#include <string>

#include "support/Client.h"
#include "support/Devices.h"
#include "support/Harness.h"
#include "support/Launchers.h"

using namespace tvxtest;

namespace {

struct SyncCase {
    const char* name;
    bool compare;
    unsigned long long srcOffset;
    unsigned long long destOffset;
    unsigned long long length;
    unsigned blockSize;
    unsigned count;
};

const size_t kDiskSize = 3 << 20;

// The destination before the job: its own bytes everywhere, except that in
// the job's range every block whose index is not 1 mod 3 already equals the
// source. Returns the bytes the compare stage should find equal: whole
// equal blocks whose length is a multiple of 512 (a shorter tail cannot be
// judged equal by whole-sector digests).
std::string makeDestination(const std::string& source, const SyncCase& c, unsigned long long* equalBytes)
{
    std::string dest = randomBytes(kDiskSize, 99);
    *equalBytes = 0;
    for (unsigned long long off = 0, i = 0; off < c.length; off += c.blockSize, ++i) {
        unsigned long long len = std::min<unsigned long long>(c.blockSize, c.length - off);
        if (i % 3 == 1) continue;
        dest.replace(c.destOffset + off, len, source, c.srcOffset + off, len);
        if (len % 512 == 0) *equalBytes += len;
    }
    return dest;
}

std::string setArgs(const SyncCase& c, const std::string& src, const std::string& dest)
{
    char args[1024];
    std::snprintf(args, sizeof args, "--source %s --dest %s --source-offset %llu --dest-offset %llu --length %llu "
                  "-b %u -c %u%s", src.c_str(), dest.c_str(), c.srcOffset, c.destOffset, c.length, c.blockSize,
                  c.count, c.compare ? " --microscan" : "");
    return args;
}

unsigned long long num(const std::string& status, const char* key) { return std::stoull(field(status, key)); }

class PipelineTest : public testing::Test {
protected:
    void SetUp() override { TVX_REQUIRE_PRIVATE_TMP(); }
    TempDir dir;
};

const SyncCase kCases[] = {
    {"compare, 64 KiB blocks", true, 0, 0, 1 << 20, 65536, 16},
    {"compare, offsets, short tail, one buffer", true, 65536 + 512, 12345, 700000, 32768, 1},
    {"compare, 4 KiB blocks past one digest window", true, 4096, 4096, (1 << 20) + 4096 * 130 + 1000, 4096, 64},
    {"compare, block not a sector multiple", true, 0, 0, 100000, 1000, 4},
    {"whole copy, offsets, short tail", false, 1000, 0, (3 << 19) + 100, 65536, 3},
    {"whole copy, one 1 MiB buffer", false, 0, 4096, 2 << 20, 1 << 20, 1},
    {"compare, empty range", true, 0, 0, 0, 65536, 16},
    {"whole copy, empty range", false, 0, 0, 0, 65536, 16},
    // Enough buffers for the compare stage to judge groups of up to its
    // most, over many windows: with every third block changed, the changed
    // ones fall in every position of a group as the groups' starts shift;
    // the range ends in a short block of whole sectors, which is judged.
    {"compare, groups of every size, short last block", true, 8192, 4096, 2048 * 1400 + 1536, 2048, 256},
};

void runCase(const SyncCase& c, const std::string& srcPath, const std::string& destPath, const std::string& source,
             const std::string& destImage, const std::string& destReadPath)
{
    SCOPED_TRACE(c.name);
    unsigned long long equal = 0;
    std::string before = makeDestination(source, c, &equal);
    writeFile(destImage, before);
    std::string status = runJob(setArgs(c, srcPath, destPath));
    ASSERT_EQ(field(status, "Status"), "Completed") << status;

    std::string after = readFile(destReadPath).substr(0, kDiskSize);
    ASSERT_EQ(after.size(), kDiskSize);
    EXPECT_TRUE(after.compare(c.destOffset, c.length, source, c.srcOffset, c.length) == 0)
        << "range differs from the source";
    EXPECT_TRUE(after.compare(0, c.destOffset, before, 0, c.destOffset) == 0) << "bytes before the range changed";
    size_t end = c.destOffset + c.length;
    EXPECT_TRUE(after.compare(end, std::string::npos, before, end, std::string::npos) == 0)
        << "bytes after the range changed";

    EXPECT_EQ(num(status, "ReadLocalSize"), c.length);
    if (c.compare) {
        EXPECT_EQ(num(status, "SameDataSize"), equal);
        EXPECT_EQ(num(status, "ReadRemoteSize"), c.length - equal);
        EXPECT_EQ(num(status, "WriteLocalSize"), c.length - equal);
    } else {
        EXPECT_EQ(num(status, "SameDataSize"), 0u);
        EXPECT_EQ(num(status, "ReadRemoteSize"), c.length);
        EXPECT_EQ(num(status, "WriteLocalSize"), c.length);
    }
    EXPECT_EQ(request("release"), "");
    EXPECT_EQ(field(request("status"), "Status"), "Free");
}

}  // namespace

TEST_F(PipelineTest, JobsOnImageFilesBringTheRangeUpToDate)
{
    std::string src = dir.file("src.img"), dest = dir.file("dest.img");
    std::string source = randomBytes(kDiskSize, 7);
    writeFile(src, source);
    writeFile(dest, std::string(kDiskSize, '\0'));
    StorageEmu emu({src}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    Service svc;
    ASSERT_TRUE(svc.ok());
    for (const SyncCase& c : kCases) runCase(c, src, dest, source, dest, dest);
}

TEST_F(PipelineTest, JobsOnLoopDevicesBringTheRangeUpToDate)
{
    TVX_REQUIRE(haveLoopDevices(), "loop devices (root, /dev/loop-control)");
    std::string src = dir.file("src.img"), dest = dir.file("dest.img");
    std::string source = randomBytes(kDiskSize, 7);
    writeFile(src, source);
    writeFile(dest, std::string(kDiskSize, '\0'));
    LoopDevice srcDev(src, true), destDev(dest);
    ASSERT_TRUE(srcDev.ok() && destDev.ok());
    StorageEmu emu({srcDev.path()}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    Service svc;
    ASSERT_TRUE(svc.ok());
    // The destination is rewritten through its device between jobs (the
    // loop device caches its blocks) and read back through it.
    for (const SyncCase& c : {kCases[0], kCases[1], kCases[4]}) {
        runCase(c, srcDev.path(), destDev.path(), source, destDev.path(), destDev.path());
    }
}
