// Which descriptors the stages release pages of (PageCache): a regular file
// on a file system made of its pages (tmpfs) keeps them whatever it is told,
// so it is told nothing; a file on a real file system and a block device,
// whose node lies on a tmpfs (/dev), are released behind the job.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "PageCache.h"
#include "support/Devices.h"
#include "support/Harness.h"

using namespace tvxtest;

namespace {

bool releasable(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    const bool r = pagesReleasable(fd);
    ::close(fd);
    return r;
}

TEST(PageCache, ReleasesOnRealStorageAndDevicesNotOnTmpfs)
{
    TempDir shm("/dev/shm");
    writeFile(shm.file("a.img"), std::string(65536, 'a'));
    EXPECT_FALSE(releasable(shm.file("a.img")));

    TempDir disk("/var/tmp");
    writeFile(disk.file("a.img"), std::string(1 << 20, 'b'));
    EXPECT_TRUE(releasable(disk.file("a.img")));

    TVX_REQUIRE(haveLoopDevices(), "loop devices (root and /dev/loop-control)");
    // A device over an image on tmpfs: its own page cache is the block
    // layer's, released as on any disk.
    LoopDevice loop(shm.file("a.img"));
    ASSERT_TRUE(loop.ok());
    EXPECT_TRUE(releasable(loop.path()));
}

}  // namespace
