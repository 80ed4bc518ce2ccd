#include "CheckpointRecorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "Notes.h"
#include "Program.h"

namespace {

int openToIdentify(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }

}  // namespace

CheckpointRecorder::CheckpointRecorder(std::string file, Notes* notes)
    : file_(std::move(file)), notes_(notes)
{
}

CheckpointRecorder::~CheckpointRecorder()
{
    if (destFd_ >= 0) ::close(destFd_);
}

bool CheckpointRecorder::identifyDisks(const JobParams& job, std::string* problem)
{
    std::string why;
    int fd = openToIdentify(job.source);
    if (fd < 0 || !identifyDisk(fd, &sourceDisk_, &why)) {
        *problem = "cannot identify the source " + job.source + ": " + (fd < 0 ? std::strerror(errno) : why);
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    destFd_ = openToIdentify(job.dest);
    if (destFd_ < 0 || !identifyDisk(destFd_, &destDisk_, &why)) {
        *problem = "cannot identify the destination " + job.dest + ": " + (destFd_ < 0 ? std::strerror(errno) : why);
        return false;
    }
    return true;
}

void CheckpointRecorder::begin(const Checkpoint& whole)
{
    whole_ = whole;
    part_.base = whole.done;
    part_.job = restOf(whole.job, whole.done);
}

// Whether the paths still name the disks identified at the start: a point is
// recorded only for the disks FILE names.
bool CheckpointRecorder::stillNamesTheDisks(std::string* why) const
{
    const std::pair<const std::string*, const DiskIdentity*> disks[] = {{&whole_.job.source, &sourceDisk_},
                                                                         {&whole_.job.dest, &destDisk_}};
    for (const auto& d : disks) {
        std::string error;
        DiskIdentity now;
        int fd = openToIdentify(*d.first);
        const bool known = fd >= 0 && identifyDisk(fd, &now, &error);
        if (fd >= 0) ::close(fd);
        const std::string change = known ? identityDifference(*d.second, now) : "it cannot be opened";
        if (!change.empty()) {
            *why = *d.first + " no longer names the disk this sync began on (" + change + ")";
            return false;
        }
    }
    return true;
}

// Everything below the point recorded has passed the write stage (or, at
// `complete`, the job has ended Completed) and has been flushed to the
// destination from here before FILE says so. Quiet on repeats of the same
// point.
void CheckpointRecorder::record(const JobStatus& st, bool complete)
{
    if (file_.empty() || destUntrusted_) return;
    const std::optional<Point> point = pointToRecord(whole_, savedOnce_, part_, st, complete);
    if (!point) return;
    std::string why;
    if (!stillNamesTheDisks(&why)) {
        destUntrusted_ = true;
        return failed(why);
    }
    if (::fsync(destFd_) != 0) {
        destUntrusted_ = true;
        return failed("cannot flush " + whole_.job.dest + " (" + std::strerror(errno) + ")");
    }
    Checkpoint next = whole_;
    next.done = point->done;
    next.complete = point->complete;
    if (!writeCheckpoint(file_, next, &why)) return failed(why);
    error_.clear();
    whole_ = next;
    savedOnce_ = true;
}

// A point that could not be recorded: FILE keeps its last one. Said as it
// happens (once); the run's end reports it as an error.
void CheckpointRecorder::failed(const std::string& why)
{
    if (error_.empty()) notes_->note(std::string(kProgram) + ": " + why + ": " + file_ + " keeps its last point");
    error_ = why;
}
