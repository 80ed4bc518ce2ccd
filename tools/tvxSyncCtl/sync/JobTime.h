#ifndef TVXSYNCCTL_JOBTIME_H
#define TVXSYNCCTL_JOBTIME_H

// How long a job that the sync run took over took, by this host's clock
// (Unix seconds throughout): from its start as the service's report gives
// it (a service that keeps no times gives none) to its end as the report
// gives it, or as this run saw it. The service's UsedSeconds is never used:
// it stops early (a whole copy's once the local read stage has labelled its
// last block). A job the run set up itself is timed by the watch step, from
// set-up to the final state. No clock of its own: the run passes what it
// saw and when.
struct JobClock {
    double reportStart = 0;    // the service's report: when the job started (0 unknown)
    double reportEnd = 0;      // ... when it reached its final state (0 unknown)
    double firstSeen = 0;      // when this run first saw it
    bool seenRunning = false;  // this run saw it before its final state
    double finalSeen = 0;      // when this run saw its final state
};

// The time of a job, or when it ended at the latest.
struct JobTime {
    double seconds = -1;     // below 0 unknown
    double endedBefore = 0;  // unknown seconds of a job that had ended when first seen: that moment; else 0
};

JobTime jobTime(const JobClock& c);

#endif
