#ifndef TVXSYNCCTL_JOBPROGRESS_H
#define TVXSYNCCTL_JOBPROGRESS_H

#include <chrono>
#include <cstdint>
#include <string>

#include "Notes.h"
#include "RateMeter.h"
#include "StatusText.h"

// The progress of a job. The current speed is the client's own measure over
// the last seconds (`current`, below 0 when unknown or after the end); the
// average is the service's. `maxRate` is the job's limit (0: none): shown,
// and the pace of a whole copy's time left is at most the limit.
ProgressFigures jobFigures(const JobStatus& st, const std::string& label, double current, uint64_t maxRate);

// How long until the job's range is done at its pace so far, in ms, between
// 1 and the poll of 200 ms: the run's clock stops when the final state is
// seen, so near the end the job is looked at when it should end, not a
// whole poll later. Before the first block is done there is no pace yet: a
// short job may be over within one poll, so the next look comes soon
// (10 ms).
int msUntilExpectedEnd(const JobStatus& st, double elapsedSeconds);

// The progress of the job a sync run watches: shown on `notes` as its
// statuses come, and when to look at it next. Main thread only.
class JobProgress {
public:
    // `maxRate`: the job's limit (0: none), shown with the figures.
    JobProgress(Notes* notes, uint64_t maxRate);

    // A status of the running job; `aborting` once this run has aborted it.
    void show(const JobStatus& st, bool aborting);
    // Seconds since the watch began.
    double seconds() const;
    // How long to wait before the next look, ms (msUntilExpectedEnd).
    int msUntilNextLook(const JobStatus& st) const;

private:
    Notes* notes_;
    uint64_t maxRate_;
    std::chrono::steady_clock::time_point started_;
    RateMeter meter_;
};

#endif
