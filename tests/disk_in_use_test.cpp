// A destination in use is never written. On loop devices: a disk whose
// partition is mounted, a mounted partition, a mounted whole disk, a disk
// whose partition is an active swap area. For each, `tvxSyncCtl sync` refuses
// before set and names what holds it, and a job set up by hand fails before
// any write, with the write stage's line and a cause line naming the device;
// once the holder lets go, the sync runs. While a job writes a disk, the
// disk and its partitions cannot be claimed (mounted) by anyone else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/swap.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "support/Client.h"
#include "support/Devices.h"
#include "support/Harness.h"
#include "support/Launchers.h"
#include "support/Paths.h"

using namespace tvxtest;
using std::chrono::milliseconds;

namespace {

const size_t kMiB = 1 << 20;
const size_t kDisk = 16 * kMiB;
const char kCtl[] = "tvxSyncCtlEmu";

// The bytes of `length` from `offset` of a device, read now.
std::string deviceBytes(const std::string& dev, size_t offset, size_t length)
{
    std::string out(length, '\0');
    int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    ssize_t n = pread(fd, &out[0], length, static_cast<off_t>(offset));
    close(fd);
    return n == static_cast<ssize_t>(length) ? out : "";
}

// Whether `dev` can be claimed exclusively (as mount claims it) right now.
bool claimable(const std::string& dev)
{
    int fd = open(dev.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

class DiskInUseTest : public testing::Test {
protected:
    void SetUp() override
    {
        TVX_REQUIRE_PRIVATE_TMP();
        TVX_REQUIRE(haveLoopDevices(), "loop devices (root, /dev/loop-control)");
        TVX_REQUIRE(shell("command -v mkfs.ext4 mkswap >/dev/null") == 0, "mkfs.ext4 and mkswap");
        writeFile(dir_.file("src.img"), randomBytes(kDisk, 1));
        writeFile(dir_.file("dest.img"), randomBytes(kDisk, 2));
        ASSERT_EQ(0, mkdir(dir_.file("mnt").c_str(), 0700));
        emu_.reset(new StorageEmu({dir_.file("src.img")}, {}, dir_.path()));
        ASSERT_TRUE(emu_->ok());
        svc_.reset(new Service);
        ASSERT_TRUE(svc_->ok());
        enableLog();
    }

    TempDir dir_;
    std::unique_ptr<StorageEmu> emu_;
    std::unique_ptr<Service> svc_;
};

TEST_F(DiskInUseTest, ADestinationInUseIsRefusedAndNeverWritten)
{
    struct Case {
        const char* name;
        bool partitions;
        // Puts the holder in place on the loop device `disk` (partition 1 at
        // 1 MiB, 8 MiB long; partition 2 at 9 MiB, 4 MiB long); the
        // destination and what the client must name.
        std::function<void(const std::string& disk, std::string* dest, std::string* named)> hold;
        std::function<void(const std::string& disk)> letGo;
    };
    const std::string mnt = dir_.file("mnt");
    auto mountRo = [&](const std::string& dev) {
        ASSERT_EQ(0, shell("mkfs.ext4 -q -F '" + dev + "' >/dev/null 2>&1")) << dev;
        ASSERT_EQ(0, mount(dev.c_str(), mnt.c_str(), "ext4", MS_RDONLY, "noload")) << dev;
    };
    auto unmount = [&](const std::string&) { EXPECT_EQ(0, umount(mnt.c_str())); };
    const Case cases[] = {
        {"a partition of the disk is mounted", true,
         [&](const std::string& disk, std::string* dest, std::string* named) {
             mountRo(disk + "p1");
             *dest = disk;
             *named = disk + "p1 is mounted on " + mnt;
         },
         unmount},
        {"the partition itself is mounted", true,
         [&](const std::string& disk, std::string* dest, std::string* named) {
             mountRo(disk + "p1");
             *dest = disk + "p1";
             *named = disk + "p1 is mounted on " + mnt;
         },
         unmount},
        {"the whole disk is mounted", false,
         [&](const std::string& disk, std::string* dest, std::string* named) {
             mountRo(disk);
             *dest = disk;
             *named = disk + " is mounted on " + mnt;
         },
         unmount},
        {"a partition of the disk is a swap area", true,
         [&](const std::string& disk, std::string* dest, std::string* named) {
             ASSERT_EQ(0, shell("mkswap '" + disk + "p2' >/dev/null 2>&1"));
             ASSERT_EQ(0, swapon((disk + "p2").c_str(), 0)) << std::strerror(errno);
             *dest = disk;
             *named = disk + "p2 is a swap area in use";
         },
         [](const std::string& disk) { EXPECT_EQ(0, swapoff((disk + "p2").c_str())); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopDevice disk(dir_.file("dest.img"));
        ASSERT_TRUE(disk.ok());
        if (c.partitions) {
            ASSERT_NE("", disk.addPartition(1, kMiB, 8 * kMiB));
            ASSERT_NE("", disk.addPartition(2, 9 * kMiB, 4 * kMiB));
        }
        std::string dest, named;
        c.hold(disk.path(), &dest, &named);
        if (HasFatalFailure()) return;
        const std::string before = deviceBytes(dest, 0, 4 * kMiB);
        ASSERT_NE("", before);

        RunResult r = runProgram(kCtl, {"sync", "-s", dir_.file("src.img"), "-d", dest, "--length", "4M"});
        EXPECT_EQ(2, r.exitCode);
        EXPECT_NE(std::string::npos, r.err.find("the destination " + dest + " is in use: ")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(named)) << r.err;
        EXPECT_EQ("Free", field(request("status"), "Status")) << "the client set something up";

        // Set up by hand, the job fails before any write, in either mode.
        for (const char* mode : {"", " --microscan"}) {
            writeFile(kLogFile, "");
            std::string status = runJob("-s " + dir_.file("src.img") + " -d " + dest + " -l 4M" + mode);
            EXPECT_EQ("Failed", field(status, "Status")) << status;
            EXPECT_EQ("0", field(status, "WriteLocalSize"));
            EXPECT_EQ("", request("release"));
            const std::string log = logText();
            EXPECT_NE(std::string::npos, log.find("Failed to open destination disk!\n")) << log;
            EXPECT_NE(std::string::npos,
                      log.find("Job failed: destination disk " + dest +
                               " is in use (mounted or held by another driver).\n"))
                << log;
        }
        EXPECT_TRUE(deviceBytes(dest, 0, 4 * kMiB) == before) << "the destination was written";

        c.letGo(disk.path());
        r = runProgram(kCtl, {"sync", "-s", dir_.file("src.img"), "-d", dest, "--length", "4M", "--verify", "-q"});
        EXPECT_EQ(0, r.exitCode) << r.err;
    }
}

// The image file behind a loop device that is mounted: the loop device's
// claim does not reach the file, so the client refuses it with the loop
// device's reason, and leaves it unwritten.
TEST_F(DiskInUseTest, AnImageBehindAMountedLoopDeviceIsRefused)
{
    const std::string image = dir_.file("dest.img"), mnt = dir_.file("mnt");
    LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    ASSERT_EQ(0, shell("mkfs.ext4 -q -F '" + loop.path() + "' >/dev/null 2>&1"));
    ASSERT_EQ(0, mount(loop.path().c_str(), mnt.c_str(), "ext4", MS_RDONLY, "noload")) << std::strerror(errno);
    const std::string before = readFile(image);

    RunResult r = runProgram(kCtl, {"sync", "-s", dir_.file("src.img"), "-d", image, "--length", "4M"});
    EXPECT_EQ(2, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("the destination " + image + " is in use: " + loop.path() +
                                            " is a loop device over it: " + loop.path() + " is mounted on " + mnt))
        << r.err;
    EXPECT_EQ("Free", field(request("status"), "Status")) << "the client set something up";
    EXPECT_TRUE(readFile(image) == before) << "the image was written";

    // Unmounted, the loop device alone holds nothing.
    ASSERT_EQ(0, umount(mnt.c_str()));
    r = runProgram(kCtl, {"sync", "-s", dir_.file("src.img"), "-d", image, "--length", "4M", "-q"});
    EXPECT_EQ(0, r.exitCode) << r.err;
}

// The write stage holds the claim while the job can write: nobody can
// mount the disk or a partition of it meanwhile. A job that has ended holds
// it no longer, released or not.
TEST_F(DiskInUseTest, AJobHoldsItsDestinationForAsLongAsItCanWrite)
{
    LoopDevice disk(dir_.file("dest.img"));
    ASSERT_TRUE(disk.ok());
    const std::string part = disk.addPartition(1, kMiB, 8 * kMiB);
    ASSERT_NE("", part);
    // One buffer of 64 KiB, paused at once: the job cannot end before it is
    // resumed, and its write stage opens the destination when it starts.
    ASSERT_EQ("", request("set -s " + dir_.file("src.img") + " -d " + disk.path() + " -l 16M -b 64K -c 1"));
    ASSERT_EQ("", request("start"));
    ASSERT_EQ("", request("pause"));
    EXPECT_TRUE(pollUntil([&] { return !claimable(disk.path()); }, milliseconds(5000))) << "the disk is not claimed";
    EXPECT_FALSE(claimable(part));
    EXPECT_EQ("Paused", field(request("status"), "Status"));
    ASSERT_EQ("", request("resume"));
    EXPECT_EQ("Completed", field(waitFinal(), "Status"));
    EXPECT_TRUE(pollUntil([&] { return claimable(disk.path()); }, milliseconds(5000)));
    EXPECT_TRUE(claimable(part));
    EXPECT_EQ("", request("release"));
}

}  // namespace
