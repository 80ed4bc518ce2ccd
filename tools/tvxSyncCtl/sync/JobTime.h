#ifndef TVXSYNCCTL_JOBTIME_H
#define TVXSYNCCTL_JOBTIME_H

// How long a job of the sync run took, by this host's clock (Unix seconds
// throughout): a job this run set up runs from its set-up to the final
// state this run saw; a job taken over from its start as the service's
// report gives it (a service that keeps no times gives none) to its end as
// the report gives it, or as this run saw it. The service's UsedSeconds is
// never used: it stops early (a whole copy's stops once the local read
// stage has labelled its last block). No clock of its own: the run passes
// what it saw and when.
struct JobClock {
    bool takenOver = false;
    double setUp = 0;        // this run's job: when the service accepted its set
    double reportStart = 0;  // the service's report: when the job started (0 unknown)
    double reportEnd = 0;    // ... when it reached its final state (0 unknown)
    double firstSeen = 0;    // taken over: when this run first saw it
    bool seenRunning = false;  // taken over: this run saw it before its final state
    double finalSeen = 0;    // when this run saw its final state
};

// The time of a job, or when it ended at the latest.
struct JobTime {
    double seconds = -1;     // below 0 unknown
    double endedBefore = 0;  // unknown seconds of a job taken over that had ended when first seen: that moment
};

JobTime jobTime(const JobClock& c);

#endif
