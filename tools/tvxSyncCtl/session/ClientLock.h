#ifndef TVXSYNCCTL_CLIENTLOCK_H
#define TVXSYNCCTL_CLIENTLOCK_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

// The client-wide lock: an exclusive flock on tvxSyncCtl.lock beside the
// control socket (LockFiles.h), under which every request that acts on a
// job (set, start, pause, resume, abort, release) is sent, after a status
// in the same hold that shows the job is still the one meant
// (GuardedRequests.h). The service's own /tmp/tvxSyncSvc.lock is never
// touched. Raw commands (`tvxSyncCtl raw ...`) are the administrator's and
// take no lock.
//
// Rules of the hold: a holder sends a few requests, each bounded, and lets
// go; it never sleeps and never waits for a job while it holds the lock.
// One process holds it at most once (take() while holding is refused, as it
// would wait on itself). The kernel lets go of it when the process dies.
// The holder's pid is written in the file, so that a client that cannot get
// the lock names the one that holds it.
//
// Move-only; main thread only.
class ClientLock {
public:
    // Takes the lock for `request` (the command word it is taken for),
    // waiting at most `bound` for another client to let go. Nothing with
    // *why when it cannot: held for longer (naming the holder, and whether
    // it is stopped), or a file at the name that is not to be trusted and
    // cannot be moved aside.
    //
    // The tests' hook: with TVXSYNCCTL_TEST_STOP_BEFORE=REQUEST in the
    // environment, the process stops itself (SIGSTOP) once, right before it
    // takes the lock for the first REQUEST, so that a test can run another
    // client through the gap and then continue this one (SIGCONT).
    static std::optional<ClientLock> take(const std::string& socketPath, const char* request,
                                          std::chrono::milliseconds bound, std::string* why);

    ClientLock(ClientLock&& other) noexcept;
    ClientLock& operator=(ClientLock&&) = delete;
    ClientLock(const ClientLock&) = delete;
    ~ClientLock();

private:
    explicit ClientLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Whether the process `pid` is stopped (its state in /proc/PID/stat is T or
// t: a SIGSTOP, a Ctrl-Z, a debugger). False when it is not, or is gone.
bool processStopped(pid_t pid);

#endif
