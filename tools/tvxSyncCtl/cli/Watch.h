#ifndef TVXSYNCCTL_WATCH_H
#define TVXSYNCCTL_WATCH_H

#include <chrono>

struct WatchOptions {
    bool quiet = false;
    bool json = false;
    std::chrono::milliseconds bound{30000};
};

// `tvxSyncCtl watch`: the progress of the service's current job to its end,
// then the summary, with the job's limit and the pair of the sync that owns
// it (JobOwner.h). Sends nothing but `status`, `report` and `echo`. Returns the
// exit status of its outcome (RunEnd.h: ending(WatchEnd)): 0 completed, 1
// failed, aborted or lost (released meanwhile, or no service), 2 no job,
// 130 interrupted.
int runWatch(const WatchOptions& options);

#endif
