#ifndef TVXSYNCCTL_JOBOWNER_H
#define TVXSYNCCTL_JOBOWNER_H

#include <sys/types.h>

#include <optional>
#include <string>

#include "ClientLock.h"
#include "JobRef.h"
#include "ServiceSession.h"

// Ownership of a service's job that the kernel keeps: a running `sync`
// holds an exclusive flock on a file of its own beside the control socket,
// tvxSyncCtl.job.N.lock for the service's job N (LockFiles.h), and the
// kernel lets go of it when the client dies, however it dies. A stopped
// client (SIGSTOP, Ctrl-Z, a paused machine) keeps it.
//
// One file per job number, so that owners of different jobs coexist: an
// owner whose job another client released still holds its file while the
// next pair's owner holds the next number's. The file is published already
// locked (LockFiles.h: a locked temporary renamed over the name), so a file
// at the name that is not locked has no live owner; a client that took a
// number after a restart of the service replaces the earlier file, and the
// record in it says which service and which job the lock is of:
//
//   Owner=PID                    the owning client
//   Service=PID                  the service that holds the job
//   Job=N                        the job's number in the service's report
//   Pair=NAME                    the run's pair (the configuration file's
//                                name, else the destination path)
//   SourceDisk=... MicroScan=... the job's parameters, as the status names them
//
// A lock is taken (and files its dead owners left are removed) only under
// the client-wide lock, inside the same hold that set the job up or found
// it to be the run's own. Reading takes no lock of its own beyond a probe
// that never waits.

// Holds the ownership of at most one job. Move-only; main thread only.
class OwnerLock {
public:
    OwnerLock() = default;
    OwnerLock(const OwnerLock&) = delete;
    OwnerLock& operator=(const OwnerLock&) = delete;
    ~OwnerLock() { drop(); }

    // Makes this process the owner of `job` (which must have a number or
    // parameters the service shows) for the service at `socketPath`, in the
    // hold `hold`; a job owned before is let go once the new one is held.
    // False with *why (the one held before, if any, stays held).
    bool take(const ClientLock& hold, const std::string& socketPath, const JobRef& job, const std::string& pair,
              std::string* why);
    // Lets go: the file is removed (when it is still this lock's) and closed.
    void drop();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::string path_;
};

// The live client that owns a job.
struct LiveOwner {
    pid_t pid = 0;
    bool stopped = false;  // processStopped(pid)
    std::string pair;
};

// The live owner of `job` at the service at `socketPath` (its number,
// parameters and service as the record names them); nothing when no live
// client holds its lock.
std::optional<LiveOwner> liveOwner(const std::string& socketPath, const JobRef& job);

// The live owner of the job that the status answer `seen` shows, the job
// numbered `number` in the service's report (0: a service without one).
std::optional<LiveOwner> ownerOfShown(const std::string& socketPath, const StatusAnswer& seen, uint64_t number);

#endif
