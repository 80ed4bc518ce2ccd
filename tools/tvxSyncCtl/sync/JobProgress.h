#ifndef TVXSYNCCTL_JOBPROGRESS_H
#define TVXSYNCCTL_JOBPROGRESS_H

#include <chrono>
#include <cstdint>

#include "Progress.h"
#include "StatusText.h"

// How long until the job's range is done at its pace so far, in ms, between
// 1 and the poll of 200 ms: the run's clock stops when the final state is
// seen, so near the end the job is looked at when it should end, not a
// whole poll later. Before the first block is done there is no pace yet: a
// short job may be over within one poll, so the next look comes soon
// (10 ms).
int msUntilExpectedEnd(const JobStatus& st, double elapsedSeconds);

// The progress of the job a sync run watches: shown on `display` as its
// statuses come, and when to look at it next. Main thread only.
class JobProgress {
public:
    // `maxRate`: the job's limit (0: none), shown with the figures.
    JobProgress(ProgressDisplay* display, uint64_t maxRate);

    // A status of the running job; `aborting` once this run has aborted it.
    void show(const JobStatus& st, bool aborting);
    // Seconds since the watch began.
    double seconds() const;
    // How long to wait before the next look, ms (msUntilExpectedEnd).
    int msUntilNextLook(const JobStatus& st) const;

private:
    ProgressDisplay* display_;
    uint64_t maxRate_;
    std::chrono::steady_clock::time_point started_;
    RateMeter meter_;
};

#endif
