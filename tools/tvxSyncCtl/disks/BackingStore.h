#ifndef TVXSYNCCTL_BACKINGSTORE_H
#define TVXSYNCCTL_BACKINGSTORE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

// Where the bytes of a disk's path finally live, through the layers that the
// kernel puts between a block device and them: a partition holds its disk's
// bytes from its first sector on, a loop device its backing file's (or
// backing device's) from its offset on. Two paths that are different disks
// (DeviceInfo::sameDisk) may still hold the same bytes: an image and a loop
// device over it, two loop devices over one image, a partition of either.
// Plain value.
struct BackingStore {
    bool blockDevice = false;  // the bytes are a block device's (no partition, no loop device), else a file's
    dev_t rdev = 0;            // that block device
    dev_t dev = 0;             // that file: its file system and inode
    ino_t ino = 0;
    uint64_t offset = 0;  // where byte 0 of the path lies in the store
    std::string layers;   // in words: "/dev/loop3 is a loop device over /srv/a.img"; "" when there are none

    bool sameStore(const BackingStore& other) const;
};

// The store behind `path`, which `st` (its stat) shows to be a block device
// or a regular file; a regular file is its own store. The layers are read
// from sysfs; one whose store cannot be followed (sysfs does not show it, or
// a loop device's backing file has been deleted) ends the walk there, so
// the store is then that layer's device.
BackingStore backingStore(const std::string& path, const struct stat& st);

#endif
