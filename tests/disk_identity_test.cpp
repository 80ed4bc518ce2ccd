// A disk's identity, as a resume file keeps it, on real loop devices and
// image files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "DiskIdentity.h"
#include "support/Devices.h"
#include "support/Harness.h"

using namespace tvxtest;

namespace {

// The identity a resume file keeps tells disks apart where their paths do
// not: real loop devices over two images of one size, the images
// themselves, and a disk whose world-wide name is known keeps its identity
// under a new device number.
TEST(DiskIdentity, TellsDisksApartWhateverTheirPaths)
{
    TVX_REQUIRE(haveLoopDevices(), "root and loop devices");
    TempDir dir;
    const std::string a = dir.file("a.img"), b = dir.file("b.img");
    writeFile(a, std::string(1 << 20, 'a'));
    writeFile(b, std::string(1 << 20, 'b'));
    LoopDevice la(a), lb(b);
    ASSERT_TRUE(la.ok() && lb.ok());
    auto identify = [](const std::string& path) {
        DiskIdentity id;
        std::string why;
        int fd = open(path.c_str(), O_RDONLY);
        EXPECT_TRUE(fd >= 0 && identifyDisk(fd, &id, &why)) << path << ": " << why;
        if (fd >= 0) close(fd);
        return id;
    };
    const DiskIdentity idA = identify(a), idLa = identify(la.path());
    EXPECT_EQ(a, idLa.loopFile);
    DiskIdentity read;
    ASSERT_TRUE(DiskIdentity::fromFields(idLa.fields(), &read));
    ASSERT_TRUE(DiskIdentity::fromFields(idA.fields(), &read));

    DiskIdentity known = idLa, moved = idLa, other = idLa;
    known.wwid = moved.wwid = "naa.5000c500a1b2c3d4";
    moved.device = "8:32";
    other.wwid = "naa.5000c500ffffffff";
    struct Case {
        const char* what;
        DiskIdentity was, now;
        std::string says;  // "" for the same disk
    } cases[] = {
        {"a loop device, again", idLa, identify(la.path()), ""},
        {"an image, again", idA, identify(a), ""},
        {"a loop device read back from its fields", [&] { DiskIdentity r; DiskIdentity::fromFields(idLa.fields(), &r); return r; }(),
         idLa, ""},
        {"another loop device of the same size", idLa, identify(lb.path()), "the device number was"},
        {"another image of the same size", idA, identify(b), "the file was inode"},
        {"the image under its loop device", idA, idLa, "it was a regular file, now a block device"},
        {"a known disk under a new device number", known, moved, ""},
        {"another disk under the same device number", known, other, "the disk's world-wide name was"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string diff = identityDifference(c.was, c.now);
        if (c.says.empty()) {
            EXPECT_EQ("", diff);
        } else {
            EXPECT_TRUE(contains(diff, c.says)) << diff;
        }
    }
}

}  // namespace
