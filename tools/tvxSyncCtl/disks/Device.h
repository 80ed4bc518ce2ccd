#ifndef TVXSYNCCTL_DEVICE_H
#define TVXSYNCCTL_DEVICE_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "BackingStore.h"

// What the client learns about a source or destination path before it sets
// up a job: the service opens the path itself, so only block devices and
// regular files (image files) are disks here.
struct DeviceInfo {
    bool blockDevice = false;
    uint64_t size = 0;
    // The same disk under two names: equal `rdev` for block devices, equal
    // `dev` and `ino` for regular files.
    dev_t rdev = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    // Where its bytes live under the partitions and loop devices between:
    // another disk may hold the same bytes.
    BackingStore store;

    bool sameDisk(const DeviceInfo& other) const;
};

// `path` made absolute against the working directory (the service resolves
// relative names against its own); symbolic links are kept as they are.
std::string absolutePath(const std::string& path);

// Fills *info for a block device or regular file; false with a one-line
// *error (naming the path) otherwise.
bool inspectDevice(const std::string& path, DeviceInfo* info, std::string* error);

// Opens `path` read-only for a check that must see what the device holds
// now: for a block device the cached pages of [offset, offset + length) are
// dropped first, so that the reads go to the disk. The system is told to
// read no further than asked (readFully's reads are large), so that every
// page a read brings in is one readFully sees. The descriptor (the caller
// closes it), or -1 with errno.
int openForCheck(const std::string& path, uint64_t offset, uint64_t length);

// Reads exactly `count` bytes at `offset` (retrying short reads and EINTR)
// and leaves the page cache as it found it: the pages of the range that
// were not cached before the read are released after it (a check of a
// whole disk must not push the host's other data out of memory). The
// number of bytes read: less than `count` at the end of the device, -1 with
// errno on a read error.
long long readFully(int fd, void* buf, size_t count, uint64_t offset);

#endif
