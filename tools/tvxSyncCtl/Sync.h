#ifndef TVXSYNCCTL_SYNC_H
#define TVXSYNCCTL_SYNC_H

#include <chrono>
#include <cstdint>

#include "Job.h"

// Exit statuses of `sync` and `watch`.
enum ExitStatus {
    EXIT_DONE = 0,          // completed (and verified, with --verify)
    EXIT_FAILED = 1,        // the job failed, or the service was lost
    EXIT_REFUSED = 2,       // refused (by the client's checks or the service) or bad usage
    EXIT_DIFFERS = 3,       // --verify found differences
    EXIT_INTERRUPTED = 130  // SIGINT or SIGTERM
};

struct SyncOptions {
    JobSpec spec;              // paths as given (made absolute by runSync)
    bool lengthGiven = false;  // else the source's size less the source offset
    bool verify = false;
    uint64_t maxRate = 0;      // bytes per second read from the source; 0: no limit
    bool quiet = false;        // the summary only
    bool json = false;         // the summary as one JSON object
    std::chrono::milliseconds bound{30000};  // per request to the service
};

// `tvxSyncCtl sync`: checks the job, sends set and start, watches the job to
// its end (pausing and resuming it to keep under maxRate), releases it,
// verifies it when asked, and prints the summary. An interrupt (SIGINT or
// SIGTERM) aborts the job, waits for its final state and releases it; a
// second one stops the waiting. Only the job this run set up is ever paused,
// resumed, aborted or released. Returns the exit status.
int runSync(const SyncOptions& options);

struct WatchOptions {
    bool quiet = false;
    bool json = false;
    std::chrono::milliseconds bound{30000};
};

// `tvxSyncCtl watch`: the progress of the service's current job to its end,
// then the summary. Sends nothing but `status`. Returns the exit status:
// 0 completed, 1 failed, aborted or released meanwhile, 2 no job, 130
// interrupted.
int runWatch(const WatchOptions& options);

#endif
