#ifndef TVXSYNCCTL_CHECKPOINTRECORDER_H
#define TVXSYNCCTL_CHECKPOINTRECORDER_H

#include <string>

#include "Checkpoint.h"
#include "DiskIdentity.h"
#include "Job.h"
#include "ResumeRules.h"

class Notes;

// Keeps the resume file of `sync --resume FILE` up to date: records the
// points the rules allow (pointToRecord), each only after the paths have
// been checked to still name the disks identified at the start and the
// destination has been flushed from here. Without a FILE it records
// nothing. Main thread only.
//
// A failed flush ends the recording for the run: the kernel reports a lost
// write-back once, so a later flush that succeeds says nothing of the pages
// lost before it. So does a path that no longer names the disk identified.
// A FILE that cannot be written is tried again at the next point.
class CheckpointRecorder {
public:
    // `notes` gets the one note of a point that was not recorded.
    CheckpointRecorder(std::string file, Notes* notes);
    ~CheckpointRecorder();
    CheckpointRecorder(const CheckpointRecorder&) = delete;
    CheckpointRecorder& operator=(const CheckpointRecorder&) = delete;

    // The identities of the two disks that `job`'s paths name now. The
    // destination stays open: it is what a point flushes, so the flush
    // reaches the disk identified even if the path is pointed elsewhere
    // meanwhile. False with *problem when a disk cannot be identified.
    bool identifyDisks(const JobParams& job, std::string* problem);
    const DiskIdentity& sourceDisk() const { return sourceDisk_; }
    const DiskIdentity& destDisk() const { return destDisk_; }

    // From here on FILE records `whole` (resumeStart's), and the job
    // watched is the rest of its range, until watch() names another.
    void begin(const Checkpoint& whole);
    void watch(const JobPart& part) { part_ = part; }

    // Records the point that `st` (or with `complete` the job's end) allows.
    void record(const JobStatus& st, bool complete);

    const std::string& file() const { return file_; }
    const Checkpoint& whole() const { return whole_; }
    // Why the last point could not be recorded; "" when it was.
    const std::string& error() const { return error_; }

private:
    bool stillNamesTheDisks(std::string* why) const;
    void failed(const std::string& why);

    std::string file_;
    Notes* notes_;
    DiskIdentity sourceDisk_;
    DiskIdentity destDisk_;
    int destFd_ = -1;
    Checkpoint whole_;  // what FILE holds
    JobPart part_;
    bool savedOnce_ = false;
    std::string error_;
    bool destUntrusted_ = false;  // a flush failed, or a path moved: no more points this run
};

#endif
