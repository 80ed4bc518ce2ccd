#ifndef TVXSYNCCTL_CHECKPOINT_H
#define TVXSYNCCTL_CHECKPOINT_H

#include <cstdint>
#include <string>

#include "DiskIdentity.h"
#include "Job.h"

// The resume file of `sync --resume FILE`: the parameters of a sync and how
// far its destination is known to hold the source's data durably. A text
// file of "key=value" lines under a first line that names the format:
//
//   tvxSyncCtl checkpoint 2
//   source=/dev/disk/by-id/wwn-0x5000c500a1b2c3d4
//   source-kind=block
//   source-device=8:16
//   source-size=10995116277760
//   source-wwid=naa.5000c500a1b2c3d4
//   dest=/srv/images/sda.img
//   dest-kind=file
//   dest-device=254:1
//   dest-inode=131074
//   dest-size=10995116277760
//   source-offset=0
//   dest-offset=0
//   length=10995116277760
//   block-size=65536
//   mode=compare
//   past-reach-block-size=4194304
//   done=6704309043200
//   complete=no
//
// `done` counts bytes from the start of the whole range: below it the
// destination holds the source's bytes and they were flushed to the disk
// before the file said so. The `source-*` and `dest-*` lines are the disks'
// identities (DiskIdentity::fields()): the point holds for those disks only,
// whatever their paths name later.
//
// `past-reach-block-size` is there for a compare-mode range that reaches
// past the digests' reach (RangeParts.h): the block size of the whole copy
// of the rest, which a rerun must ask for too.
//
// Version 1 files (written before the identities were kept) are still read,
// with `identified` false: they name their disks by path only.
struct Checkpoint {
    JobParams job;  // the whole range; blockCount and alignSize are not kept
    uint32_t pastReachBlockSize = 0;  // the whole copy past the digests' reach; 0: the range has none
    uint64_t done = 0;
    bool complete = false;
    bool identified = true;  // false: a version 1 file, its disks unknown
    DiskIdentity sourceDisk;
    DiskIdentity destDisk;
};

// What reading a resume file gave.
struct ResumeFile {
    enum Kind { MISSING, UNREADABLE, READ };
    Kind kind = MISSING;
    Checkpoint record;  // READ
    std::string error;  // UNREADABLE, and MISSING: why (it cannot be read, or is no checkpoint), naming the file
};

// The resume file at `path`.
ResumeFile readResumeFile(const std::string& path);

// The resume file whose text is `text`: readResumeFile without the reading
// (`path` is named in the error).
ResumeFile parseResumeFile(const std::string& text, const std::string& path);

// Writes `cp` to `path` so that the file is always either the old checkpoint
// or the new one, and the new one has reached the disk when this returns
// true: a temporary file in the same directory, written and flushed, renamed
// over `path`, then the directory flushed. False with *error otherwise (the
// old checkpoint stays).
bool writeCheckpoint(const std::string& path, const Checkpoint& cp, std::string* error);

// "" when `cp` describes a sync of `job` (the same disks, offsets, length,
// block size and mode, and past the digests' reach the whole copy's block
// size `pastReachBlockSize`, 0 for none), else which parameter differs, in
// words.
std::string checkpointMismatch(const Checkpoint& cp, const JobParams& job, uint32_t pastReachBlockSize);

// The warning a resume file at `path` deserves when it would not survive a
// reboot, after which the sync would start over at 0: its directory is on
// a file system in memory (tmpfs, ramfs: statfs's type), or in /tmp, which
// systems empty at boot whatever holds it. "" when neither (or when it
// cannot be told).
std::string resumeFileWarning(const std::string& path);

// Where a configured pair's resume file goes: $STATE_DIRECTORY (set by
// systemd for a unit with StateDirectory=) or /var/lib/tvxSyncSvc.
std::string stateDirectory();

#endif
