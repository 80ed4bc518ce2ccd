#ifndef TVXSYNCCTL_RUNRECORD_H
#define TVXSYNCCTL_RUNRECORD_H

#include <cstdint>
#include <string>

#include "StatusText.h"
#include "Verify.h"

// The record of one run of `sync` or `watch`: how it ended, what its jobs
// did and what became of what it keeps beside them. The run fills it in;
// the command line prints it (Summary.h: text or one JSON object) and the
// metrics file is written from it (RunMetrics.h). Plain value.
struct RunRecord {
    std::string result;  // the outcome's word (RunEnd.h): completed, verified, ..., checkpoint_not_kept
    int exitCode = 1;
    std::string message;
    bool haveStatus = false;
    JobStatus status;   // the job's last status, final unless interrupted
    // A compare-mode range past the digests' reach runs as two jobs: the
    // final status of the compare-mode part when this run ran it before the
    // job of `status`, and whether `status` is the whole copy past the reach.
    bool haveEarlierPart = false;
    JobStatus earlierPart;
    bool pastReach = false;
    // sync: the bytes of the range from where this run began, over all its
    // parts, those it did not get to included (0: the jobs' own lengths),
    // and the block size of its whole copy past the digests' reach (0: none).
    uint64_t runLength = 0;
    uint64_t pastReachBlockSize = 0;
    double seconds = -1;  // start to final state; below 0 unknown
    // The average speed, MB/s; below 0: done / seconds. The service's for a
    // job that ran before the run watched it (taken over).
    double averageMBs = -1;
    int released = -1;    // 1 released, 0 not, -1 not this run's business
    bool verified = false;
    VerifyResult verify;
    // The service's report of the jobs (Report.h): the bytes copied because
    // no digest came for them, and the failed digest commands.
    bool haveReport = false;
    uint64_t noDigestSize = 0;
    uint64_t failedDigestCommands = 0;
    uint64_t sourceOffset = 0;
    uint64_t destOffset = 0;
    // sync --resume: the resume file, and where in the whole range this
    // run's job began (the job's own range is the rest).
    std::string resumeFile;
    uint64_t resumedAt = 0;
    bool tookOver = false;  // the job, begun at resumedAt, was one a killed run left
    uint64_t wholeLength = 0;
    std::string resumeError;  // why the run's last point was not recorded; "" when it was
    double startTime = 0;  // the run's start and end, Unix seconds (0: not a sync run)
    double endTime = 0;
};

// What the run's jobs did together (the earlier part's and the job of
// `status`, those the record has).
struct RunFigures {
    uint64_t length = 0;  // of the run's range (runLength), or of the jobs' ranges
    uint64_t done = 0;    // holding the source's data: found equal or written
    uint64_t equal = 0;   // found equal, never read from the source
    uint64_t copied = 0;  // written
    uint64_t copiedPastReach = 0;  // written by the whole copy past the digests' reach
};
RunFigures runFigures(const RunRecord& s);

#endif
