#ifndef TVXSYNCCTL_RUNRECORD_H
#define TVXSYNCCTL_RUNRECORD_H

#include <cstdint>
#include <string>
#include <vector>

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
    // The final statuses of this run's jobs before the job of `status`, in
    // order: the compare-mode part of a range past the digests' reach (which
    // runs as two jobs), or an ended job of this sync taken over before the
    // run went on from the point it let the resume file record. And whether
    // `status` is the whole copy past the reach.
    std::vector<JobStatus> earlierJobs;
    bool pastReach = false;
    // sync: the bytes of the range from where this run began, over all its
    // parts, those it did not get to included (0: the jobs' own lengths),
    // and the block size of its whole copy past the digests' reach (0: none).
    uint64_t runLength = 0;
    uint64_t pastReachBlockSize = 0;
    // The jobs' time, from each one's set-up (or start, for a job taken
    // over whose set-up time is not known) to its final state, by this
    // host's clock; below 0 unknown: then `endedBefore` (Unix seconds) is
    // when this run first saw the job ended, for a job taken over that
    // ended before it and whose start or end nobody told.
    double seconds = -1;
    double endedBefore = 0;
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
    double waitSeconds = 0;  // of startTime to endTime: waiting for the service or another job
    // When the pass over the range that this run went on with began (Unix
    // seconds; 0 unknown, or no pass: a run refused before it began one),
    // and whether an earlier run began it (a resumed or taken-over pass).
    double passStart = 0;
    bool passBeganEarlier = false;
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
