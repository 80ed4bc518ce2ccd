#ifndef TVXSYNCCTL_RUNSTATE_H
#define TVXSYNCCTL_RUNSTATE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Job.h"
#include "RunEnd.h"
#include "StatusText.h"
#include "RunRecord.h"
#include "Verify.h"

// What the service's reports of a run's ended jobs say, added up: the
// bytes copied because no digest came for them, and the failed digest
// commands.
struct DigestFigures {
    uint64_t noDigestSize = 0;
    uint64_t failedDigestCommands = 0;
};

// What a sync run keeps of its jobs as it goes: the steps (WatchStep.h)
// and the run write it, and the run's record is assembled from it once, at
// the run's end (runRecord). Plain value; main thread only.
struct RunState {
    double startTime = 0;   // Unix seconds
    std::string resumeFile;  // --resume FILE, once the run has begun it (resumeStart): "" until then
    uint64_t resumedAt = 0;  // where in the whole range this run's first job began
    bool tookOver = false;   // the job begun at resumedAt was one a killed run left, taken over
    bool pastReach = false;  // the job watched is the whole copy past the digests' reach
    bool abortSent = false;  // this run aborted its job (an interrupt)
    // The final statuses of this run's jobs before the one watched
    // (RunRecord's earlierJobs), and the job watched's last status.
    std::vector<JobStatus> earlierJobs;
    std::optional<JobStatus> last;
    double earlierSeconds = 0;  // the time of this run's jobs of the parts before the one watched
    // The time the record shows (the watch step's for a job this run set
    // up; for one taken over, closeJob's from the service's report): below
    // 0 unknown, and then, for a job taken over that had ended when this run
    // first saw it, `endedBefore` that moment (Unix seconds; 0 none).
    double seconds = -1;
    double endedBefore = 0;
    // The job taken over: whether this run saw it before its final state,
    // and for how long it watched it (the watch step's).
    bool sawRunning = false;
    double watchedSeconds = 0;
    double waitSeconds = 0;  // spent waiting for the service or another job
    // When the pass this run goes on with began (Unix seconds; 0 unknown),
    // and whether an earlier run began it (FILE's pass, resumed).
    double passStart = 0;
    bool passBeganEarlier = false;
    int released = -1;  // the job watched: 1 released, 0 not, -1 not this run's business
    // The service's reports of the jobs that ended; nothing when it gave
    // none.
    std::optional<DigestFigures> reports;
    std::optional<VerifyResult> verify;  // --verify: what it found, once it ran
};

// The sync's range as the record shows it, and what became of FILE.
struct RunRange {
    JobParams range;                  // the whole range (empty before the run's checks passed)
    uint64_t pastReachBlockSize = 0;  // its whole copy past the digests' reach: the block size; 0 none
    std::string resumeError;          // why FILE does not hold the run's last point; "" when it does
};

// The run's record: what `run` kept over `range`, ended by `verdict` at
// `endTime` (Unix seconds; 0 while the run goes on).
RunRecord runRecord(const RunState& run, const RunRange& range, const Verdict& verdict, double endTime);

#endif
