#ifndef TVXSYNCCTL_JOBENDSTEP_H
#define TVXSYNCCTL_JOBENDSTEP_H

#include <optional>
#include <string>

#include "JobState.h"
#include "RunEnd.h"
#include "ServiceJob.h"

// The sync run's steps once its job has reached its final state and the
// run has tried to release it: whether the run ends with that job's ending,
// goes on with the next part's job, or goes on from the point FILE may
// record. No I/O and no clock.

// What the run does with a job that has ended.
enum class AfterJob {
    LAST_JOB,         // the run ends with the job's ending (the last part's job, or one that did not complete)
    // An ended job of this sync taken over that failed or was aborted, and
    // was released: FILE records the point it allows, and the run goes on
    // from there with a job of its own.
    GO_ON_FROM_FILE,
    PART_ENDED,       // the compared part up to the digests' reach completed: FILE records its end (afterPartEnded)
};

// The job ended `state` and was `released`; `tookOutcome`: it had ended
// when this run took it over; `lastPart`: its part is the range's last.
AfterJob afterJobEnded(JobState state, Release released, bool tookOutcome, bool lastPart);

// After the compared part's end is recorded: the run goes on with the next
// part's job (nothing), or ends (the ending) when the part's job was not
// released (the service would refuse the next) or an interrupt came (an
// abort too late to stop the job: the run is interrupted all the same,
// before the rest). `rest`: the next part in words.
std::optional<Ending> afterPartEnded(Release released, bool interrupted, const std::string& rest);

#endif
