#ifndef TVXSYNCCTL_DISKIDENTITY_H
#define TVXSYNCCTL_DISKIDENTITY_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

// What a disk is, beyond the path that names it today: a resume file keeps
// the identity of both disks, and a later run goes on only when its paths
// still name the same disks. A path is not enough: a symbolic link can be
// pointed elsewhere, and /dev/sdX names move across reboots.
//
// A block device is known by its device number and its size, and, where
// sysfs shows them, by what identifies the disk itself (its world-wide name
// and serial number; for a partition also its number and first sector; for
// a loop device its backing file; for device-mapper its uuid). A regular
// file (an image) is known by the file system it lives on, its inode and
// its size. Plain value.
struct DiskIdentity {
    bool blockDevice = false;
    uint64_t size = 0;
    std::string device;  // "MAJ:MIN": the block device's number, or the file system's of a file
    uint64_t inode = 0;  // files only
    // Block devices only; "" where sysfs shows none.
    std::string wwid;
    std::string serial;
    std::string partition;  // "N from sector S"
    std::string loopFile;
    std::string dmUuid;

    // The identity as "key=value" pairs (the keys without a prefix; empty
    // values are left out), and back: false when a needed key is missing or
    // not a number.
    std::map<std::string, std::string> fields() const;
    static bool fromFields(const std::map<std::string, std::string>& fields, DiskIdentity* id);

    // One line for people: "block device 8:16, 1.0 TiB, WWN naa.5000…".
    std::string describe() const;
};

// The identity of the disk open on `fd`. False with *error when it is
// neither a block device nor a regular file, or its size cannot be learnt.
bool identifyDisk(int fd, DiskIdentity* id, std::string* error);

// "" when `now` is the disk `was` recorded, else what differs, in words
// ("the inode was 12, now 14"). Every recorded field must match, except the
// device number of a block device whose world-wide name or serial number was
// recorded and still matches: that names the disk itself, wherever the host
// has put it since.
std::string identityDifference(const DiskIdentity& was, const DiskIdentity& now);

// Whether the process `pid` has the disk `id` open (one of its descriptors
// is that block device, or that file): how a client tells which disk a
// service's job is writing, whatever its path names now. False also when
// the process's descriptors cannot be read.
bool openIn(pid_t pid, const DiskIdentity& id);

#endif
