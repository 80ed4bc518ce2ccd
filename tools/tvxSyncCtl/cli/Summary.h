#ifndef TVXSYNCCTL_SUMMARY_H
#define TVXSYNCCTL_SUMMARY_H

#include <cstdint>
#include <string>

#include "Progress.h"
#include "StatusText.h"
#include "Verify.h"

// What `sync` and `watch` report at their end, as text or as one JSON
// object, and the progress figures of a job.

// Exit statuses of `sync` and `watch`.
enum ExitStatus {
    EXIT_DONE = 0,          // completed (and verified, with --verify)
    EXIT_FAILED = 1,        // the job failed, or the service was lost
    EXIT_REFUSED = 2,       // refused (by the client's checks or the service) or bad usage
    EXIT_DIFFERS = 3,       // --verify found differences
    EXIT_INTERRUPTED = 130  // SIGINT or SIGTERM
};

struct Summary {
    std::string result;  // the outcome's word (RunEnd.h): completed, verified, ..., checkpoint_not_kept
    int exitCode = EXIT_FAILED;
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

// The version of the --json summary's format ("format_version"): raised when
// a field changes its meaning or goes, not when one is added.
// 2: `result` is the run's outcome word (verified, differences, lost,
// checkpoint_not_kept, ...); in 1 it was the job's end, "completed" for a
// run whose job completed whatever came after, and "error" for a lost one.
const int kSummaryFormatVersion = 2;

// What the run's jobs did together (the earlier part's and the job of
// `status`, those the summary has).
struct RunFigures {
    uint64_t length = 0;  // of the run's range (runLength), or of the jobs' ranges
    uint64_t done = 0;    // holding the source's data: found equal or written
    uint64_t equal = 0;   // found equal, never read from the source
    uint64_t copied = 0;  // written
    uint64_t copiedPastReach = 0;  // written by the whole copy past the digests' reach
};
RunFigures runFigures(const Summary& s);

// Writes the summary to standard output (JSON or text).
void printSummary(const Summary& s, bool json);

// The progress of a job. The current speed is the client's own measure over
// the last seconds (`current`, below 0 when unknown or after the end); the
// average is the service's. `maxRate` is the job's limit (0: none): shown,
// and the pace of a whole copy's time left is at most the limit.
ProgressFigures jobFigures(const JobStatus& st, const std::string& label, double current, uint64_t maxRate);

// The parameter lines of a status: what identifies a job.
std::string jobIdentity(const JobStatus& st);

#endif
