/*
 * Follows a block device down through partitions and loop devices to the file or device that holds
 * its bytes, adding up the byte offsets on the way. backingStore takes one layer per turn, reading
 * sysfs through the two small helpers and carrying the current device number and name into the
 * next turn. The walk ends at a regular file, or at the first device that is neither kind of layer
 * or cannot be followed. sameStore compares two results by identity alone, so whether ranges
 * overlap inside a shared store is for the caller to work out from the offsets.
 */
#include "BackingStore.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

// Layers deeper than this are not followed (the kernel stacks no loops of
// loop devices, but a walk must end whatever sysfs shows).
const int kMaxLayers = 8;
// sysfs gives a partition's start in units of 512 bytes, whatever the disk's logical sector size.
const uint64_t kSector = 512;

std::string firstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool wholeNumber(const std::string& text, uint64_t* value)
{
    // The digit test refuses the signs and blanks that strtoull would accept. The largest 64-bit
    // value has 20 digits; a 20-digit number above it is caught by errno.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    *value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

std::string fromByte(uint64_t offset) { return offset == 0 ? "" : " from byte " + std::to_string(offset); }

}  // namespace

bool BackingStore::sameStore(const BackingStore& other) const
{
    if (blockDevice != other.blockDevice) return false;
    return blockDevice ? rdev == other.rdev : (dev == other.dev && ino == other.ino);
}

BackingStore backingStore(const std::string& path, const struct stat& st)
{
    BackingStore store;
    if (!S_ISBLK(st.st_mode)) {
        store.dev = st.st_dev;
        store.ino = st.st_ino;
        return store;
    }
    auto layer = [&store](const std::string& words) { store.layers += (store.layers.empty() ? "" : ", ") + words; };
    dev_t number = st.st_rdev;
    std::string name = path;
    for (int depth = 0; depth < kMaxLayers; ++depth) {
        const std::string sys = "/sys/dev/block/" + std::to_string(major(number)) + ":" + std::to_string(minor(number));
        const std::string partition = firstLine(sys + "/partition");
        if (!partition.empty()) {
            // A partition's directory sits in its disk's.
            char real[PATH_MAX];
            uint64_t start = 0;
            unsigned maj = 0, min = 0;
            // The sysfs entry is a symbolic link, so realpath must resolve it before ".." can lead
            // to the disk's directory.
            if (realpath((sys + "/..").c_str(), real) == nullptr || !wholeNumber(firstLine(sys + "/start"), &start) ||
                std::sscanf(firstLine(std::string(real) + "/dev").c_str(), "%u:%u", &maj, &min) != 2) {
                break;
            }
            const std::string disk = real;
            const std::string diskName = "/dev/" + disk.substr(disk.rfind('/') + 1);
            // Offsets add up over the layers: a partition from sector 2048 of a loop device with
            // offset 4096 ends at 2048 * 512 + 4096 = 1052672.
            store.offset += start * kSector;
            layer(name + " is partition " + partition + " of " + diskName + fromByte(start * kSector));
            number = makedev(maj, min);
            name = diskName;
            continue;
        }
        const std::string backing = firstLine(sys + "/loop/backing_file");
        struct stat bs;
        uint64_t offset = 0;
        if (backing.empty() || !wholeNumber(firstLine(sys + "/loop/offset"), &offset) ||
            ::stat(backing.c_str(), &bs) != 0 || !(S_ISREG(bs.st_mode) || S_ISBLK(bs.st_mode))) {
            break;
        }
        store.offset += offset;
        layer(name + " is a loop device over " + backing + fromByte(offset));
        if (S_ISREG(bs.st_mode)) {
            store.dev = bs.st_dev;
            store.ino = bs.st_ino;
            return store;
        }
        number = bs.st_rdev;
        name = backing;
    }
    // Every break comes before its layer is added, so offset and number still belong together
    // here.
    store.blockDevice = true;
    store.rdev = number;
    return store;
}
