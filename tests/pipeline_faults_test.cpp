// Jobs against devices that really fail: nbdkit-served files with bad
// ranges, failing writes and failing flushes, a full filesystem, a
// read-only loop device, devices shorter than the range, missing or
// unexported devices, and a storage server that fails, lies, answers short,
// stalls or dies. Each ends in the right final state with the log lines of
// its failure, and nothing is written after a failing block.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <string>
#include <thread>
#include <vector>

#include "support/Harness.h"
#include "support/Rig.h"

using namespace tvxtest;

namespace {

const size_t kMiB = 1 << 20;

class FaultTest : public testing::Test {
protected:
    void SetUp() override
    {
        TVX_REQUIRE_PRIVATE_TMP();
        enableLog();
    }
    std::string job(const std::string& src, const std::string& dest, unsigned long long length, bool compare)
    {
        return "--source " + src + " --dest " + dest + " --length " + std::to_string(length) + " -b 64k -c 4" +
               (compare ? " --microscan" : "");
    }
    TempDir dir;
};

bool logHas(const std::string& line) { return logText().find(line + "\n") != std::string::npos; }

bool logHasFailure(const std::string& prefix, const std::string& rest)
{
    std::string log = logText();
    for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
        size_t eol = log.find('\n', at);
        std::string line = log.substr(at, eol - at);
        if (line.size() >= rest.size() && line.compare(line.size() - rest.size(), rest.size(), rest) == 0) return true;
    }
    return false;
}

}  // namespace

TEST_F(FaultTest, MediaErrorOnTheDestinationIsCopiedFromTheSource)
{
    TVX_REQUIRE(haveNbdFuse(), "nbdkit and nbdfuse (root, /dev/fuse)");
    std::string source = randomBytes(kMiB, 1);
    writeFile(dir.file("src.img"), source);
    writeFile(dir.file("dest.img"), source);  // equal everywhere: only the unreadable block must be copied
    writeFaultScript(dir.file("dest.sh"), dir.file("dest.img"), 3 * 65536, 65536, false);
    NbdFile dest(dir.path(), {"sh", dir.file("dest.sh")});
    ASSERT_TRUE(dest.ok());
    StorageEmu emu({dir.file("src.img")}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    Service svc;
    ASSERT_TRUE(svc.ok());

    std::string status = runJob(job(dir.file("src.img"), dest.path(), kMiB, true));
    EXPECT_EQ(field(status, "Status"), "Completed") << status;
    EXPECT_TRUE(logHasFailure("Failed to read local disk: fd=", ", start=196608, size=65536.")) << logText();
    EXPECT_TRUE(logHas("Media Error!"));
    // The block after the bad one was read at its own position: it matched.
    EXPECT_EQ(field(status, "SameDataSize"), std::to_string(kMiB - 65536));
    EXPECT_EQ(field(status, "WriteLocalSize"), "65536");
    EXPECT_EQ(readFile(dir.file("dest.img")), source);
}

TEST_F(FaultTest, SourceReadErrorFailsWithNothingWrittenAfterIt)
{
    TVX_REQUIRE(haveNbdFuse(), "nbdkit and nbdfuse (root, /dev/fuse)");
    std::string source = randomBytes(kMiB, 1), before = randomBytes(kMiB, 2);
    writeFile(dir.file("src.img"), source);
    writeFile(dir.file("dest.img"), before);
    writeBadRangeMap(dir.file("src.map"), kMiB, 2 * 65536, 4096);
    NbdFile src(dir.path(), {"--filter=ddrescue", "file", "file=" + dir.file("src.img"),
                             "ddrescue-mapfile=" + dir.file("src.map")});
    ASSERT_TRUE(src.ok());
    StorageEmu emu({src.path()}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    Service svc;
    ASSERT_TRUE(svc.ok());

    std::string status = runJob(job(src.path(), dir.file("dest.img"), kMiB, false));
    EXPECT_EQ(field(status, "Status"), "Failed") << status;
    EXPECT_TRUE(logHasFailure("Read Remote Failed: fd=", ", start=131072, size=65536, errno=5.")) << logText();
    std::string after = readFile(dir.file("dest.img"));
    EXPECT_EQ(after.substr(0, 2 * 65536), source.substr(0, 2 * 65536));
    EXPECT_EQ(after.substr(2 * 65536), before.substr(2 * 65536)) << "written at or after the failing block";
}

// A destination whose writes fail: the error comes back from write() on a
// FUSE file, from the filesystem when it is full, or from the device when it
// is read-only.
TEST_F(FaultTest, DestinationWriteErrorsFail)
{
    std::string source = randomBytes(kMiB, 1), before = randomBytes(kMiB, 2);
    writeFile(dir.file("src.img"), source);
    StorageEmu emu({dir.file("src.img")}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    Service svc;
    ASSERT_TRUE(svc.ok());

    // expected: the destination's bytes afterwards ("" when only the state
    // and the log matter).
    auto check = [&](const char* name, int errnoSeen, const std::string& dest, const std::string& readBack,
                     const std::string& expected) {
        SCOPED_TRACE(name);
        enableLog();
        std::string status = runJob(job(dir.file("src.img"), dest, kMiB, false));
        EXPECT_EQ(field(status, "Status"), "Failed") << status;
        EXPECT_NE(logText().find("Failed to write to local disk: fd="), std::string::npos) << logText();
        EXPECT_TRUE(logHas("Errno=" + std::to_string(errnoSeen) + ".")) << logText();
        if (!expected.empty()) EXPECT_TRUE(readFile(readBack) == expected) << "unexpected bytes on the destination";
        EXPECT_EQ(request("release"), "");
    };

    if (haveNbdFuse()) {
        writeFile(dir.file("dest.img"), before);
        writeFaultScript(dir.file("dest.sh"), dir.file("dest.img"), 2 * 65536, 65536, true);
        NbdFile dest(dir.path(), {"sh", dir.file("dest.sh")});
        ASSERT_TRUE(dest.ok());
        check("FUSE write error", 5, dest.path(), dir.file("dest.img"),
              source.substr(0, 2 * 65536) + before.substr(2 * 65536));
    }

    std::string full = dir.path() + "/full";
    ASSERT_EQ(shell("mkdir -p '" + full + "' && mount -t tmpfs -o size=128k tmpfs '" + full + "'"), 0);
    ASSERT_EQ(shell("truncate -s 1M '" + full + "/dest.img'"), 0);
    check("full filesystem", 28, full + "/dest.img", full + "/dest.img", "");
    umount(full.c_str());

    if (haveLoopDevices()) {
        writeFile(dir.file("ro.img"), before);
        LoopDevice ro(dir.file("ro.img"), true);
        ASSERT_TRUE(ro.ok());
        check("read-only device", 1, ro.path(), ro.path(), before);
    }
}

// A loop device takes writes into its cache; a write-back that fails later
// is reported only by the flush. "Completed" must not be claimed then.
TEST_F(FaultTest, FailedFlushIsNotReportedAsCompleted)
{
    TVX_REQUIRE(haveNbdFuse() && haveLoopDevices(), "nbdkit, nbdfuse and loop devices");
    std::string source = randomBytes(kMiB, 1);
    writeFile(dir.file("src.img"), source);
    writeFile(dir.file("dest.img"), randomBytes(kMiB, 2));
    NbdFile backing(dir.path(), {"--filter=error", "file", "file=" + dir.file("dest.img"), "error-pwrite=EIO",
                                 "error-pwrite-rate=100%"});
    ASSERT_TRUE(backing.ok());
    LoopDevice dest(backing.path());
    ASSERT_TRUE(dest.ok());
    StorageEmu emu({dir.file("src.img")}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    Service svc;
    ASSERT_TRUE(svc.ok());

    std::string status = runJob(job(dir.file("src.img"), dest.path(), kMiB, false));
    EXPECT_EQ(field(status, "Status"), "Failed") << status;
    EXPECT_NE(logText().find("Failed to flush local disk: fd="), std::string::npos) << logText();
    EXPECT_EQ(request("release"), "");
}

// Ranges that run past the end of a device: the local read of the crossing
// block ends early (no error code), the remote read likewise, and a write
// straddling the end of a block device is short and then refused.
TEST_F(FaultTest, RangePastTheEndOfADeviceFails)
{
    TVX_REQUIRE(haveLoopDevices(), "loop devices (root, /dev/loop-control)");
    std::string source = randomBytes(2 * kMiB, 1);
    writeFile(dir.file("src.img"), source);
    writeFile(dir.file("short-src.img"), source.substr(0, kMiB));
    writeFile(dir.file("short-dest.img"), randomBytes(kMiB, 2));
    writeFile(dir.file("dest.img"), randomBytes(2 * kMiB, 3));
    LoopDevice shortDest(dir.file("short-dest.img"));
    ASSERT_TRUE(shortDest.ok());
    StorageEmu emu({dir.file("src.img"), dir.file("short-src.img")}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    Service svc;
    ASSERT_TRUE(svc.ok());

    const unsigned long long length = kMiB + kMiB / 2;
    struct Case {
        const char* name;
        std::string src, dest;
        bool compare;
        const char* logLine;  // a line (or the start of one) the failure logs
    } cases[] = {
        {"destination short, compare", dir.file("src.img"), shortDest.path(), true, "Errno=0."},
        {"destination short, whole copy", dir.file("src.img"), shortDest.path(), false, "Errno=28."},
        {"source short, whole copy", dir.file("short-src.img"), dir.file("dest.img"), false,
         "Read Remote Failed: fd="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        enableLog();
        std::string status = runJob(job(c.src, c.dest, length, c.compare));
        EXPECT_EQ(field(status, "Status"), "Failed") << status;
        EXPECT_NE(logText().find(c.logLine), std::string::npos) << logText();
        EXPECT_EQ(request("release"), "");
    }
    // The source-short case logs the position and no stale error code.
    EXPECT_TRUE(logHasFailure("Read Remote Failed: fd=", ", start=1048576, size=65536, errno=0.")) << logText();
}

TEST_F(FaultTest, MissingOrUnexportedDevicesFail)
{
    std::string source = randomBytes(kMiB, 1), before = randomBytes(kMiB, 2);
    writeFile(dir.file("src.img"), source);
    writeFile(dir.file("unexported.img"), source);
    writeFile(dir.file("dest.img"), before);
    StorageEmu emu({dir.file("src.img")}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    Service svc;
    ASSERT_TRUE(svc.ok());

    struct Case {
        const char* name;
        std::string src, dest;
        bool compare;
        const char* logLine;
    } cases[] = {
        {"missing destination", dir.file("src.img"), dir.file("nowhere.img"), true, "Failed to open destination disk!"},
        {"missing source", dir.file("nowhere.img"), dir.file("dest.img"), false, nullptr},
        {"unexported source, compare", dir.file("unexported.img"), dir.file("dest.img"), true, nullptr},
        {"unexported source, whole copy", dir.file("unexported.img"), dir.file("dest.img"), false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        enableLog();
        std::string status = runJob(job(c.src, c.dest, kMiB, c.compare));
        EXPECT_EQ(field(status, "Status"), "Failed") << status;
        if (c.logLine != nullptr) EXPECT_TRUE(logHas(c.logLine)) << logText();
        EXPECT_EQ(field(status, "WriteLocalSize"), "0");
        EXPECT_EQ(request("release"), "");
    }
    EXPECT_EQ(readFile(dir.file("dest.img")), before);
    EXPECT_FALSE(waitForPath(dir.file("nowhere.img"), std::chrono::milliseconds(0))) << "a device was created";
}

// A storage server that fails, answers short, lies, is slow or stalls costs
// copies, never correctness: the job completes with the destination equal
// to the source.
TEST_F(FaultTest, MisbehavingStorageServerCostsCopiesNotCorrectness)
{
    std::string source = randomBytes(2 * kMiB, 1);
    writeFile(dir.file("src.img"), source);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* blockSize;
        bool extraCopies;
    } cases[] = {
        // 4 KiB blocks: 512 blocks, four digest commands.
        {"every 2nd command fails", {"--fail-every", "2"}, "4k", true},
        {"every 3rd reply short", {"--short-reply-every", "3"}, "4k", true},
        {"wrong digest for one block", {"--lie-sector", "256"}, "4k", true},
        {"slow server", {"--delay-ms", "20"}, "4k", false},
        // Every block's command times out: 32 blocks of 64 KiB.
        {"server stalls", {"--stall-after", "0", "--sg-timeout-ms", "100"}, "64k", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Half the destination already equals the source.
        std::string before = source.substr(0, kMiB) + randomBytes(kMiB, 2);
        writeFile(dir.file("dest.img"), before);
        StorageEmu emu({dir.file("src.img")}, c.options, dir.path());
        ASSERT_TRUE(emu.ok());
        Service svc;
        ASSERT_TRUE(svc.ok());
        std::string status = runJob("--source " + dir.file("src.img") + " --dest " + dir.file("dest.img") +
                                    " --length 2M -c 16 --microscan -b " + c.blockSize);
        EXPECT_EQ(field(status, "Status"), "Completed") << status;
        EXPECT_TRUE(readFile(dir.file("dest.img")) == source) << "destination differs from the source";
        unsigned long long written = std::stoull(field(status, "WriteLocalSize"));
        if (c.extraCopies) {
            EXPECT_GT(written, kMiB);
        } else {
            EXPECT_EQ(written, kMiB);
        }
    }
}

TEST_F(FaultTest, StorageServerKilledMidJob)
{
    std::string source = randomBytes(4 * kMiB, 1);
    writeFile(dir.file("src.img"), source);
    writeFile(dir.file("dest.img"), source.substr(0, 2 * kMiB) + randomBytes(2 * kMiB, 2));
    StorageEmu emu({dir.file("src.img")}, {"--delay-ms", "200"}, dir.path());
    ASSERT_TRUE(emu.ok());
    Service svc;
    ASSERT_TRUE(svc.ok());
    ASSERT_EQ(request("set --source " + dir.file("src.img") + " --dest " + dir.file("dest.img") +
                      " --length 4M -b 4k -c 8 --microscan"), "");
    ASSERT_EQ(request("start"), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    emu.kill();
    std::string status = waitFinal();
    EXPECT_EQ(field(status, "Status"), "Completed") << status;
    EXPECT_TRUE(readFile(dir.file("dest.img")) == source);
}
