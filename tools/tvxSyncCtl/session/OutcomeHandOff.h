#ifndef TVXSYNCCTL_OUTCOMEHANDOFF_H
#define TVXSYNCCTL_OUTCOMEHANDOFF_H

#include <sys/types.h>

#include <optional>
#include <string>

#include "ClientLock.h"
#include "JobRef.h"
#include "Report.h"
#include "StatusText.h"

// A job's outcome handed to its live owner by the client that releases the
// job in its place: tvxSyncCtl.job.N.outcome beside the owner's lock
// (LockFiles.h), written in the same hold of the client-wide lock as the
// release that follows it, so an owner that finds its job gone reads how
// it ended there. The file:
//
//   Job=N
//   Service=PID          the service that held the job
//   HandedBy=PID         the client that released it
//
//   [status]
//   Status=Completed     the job's final status text, as the service gave it
//   ...
//   [report]
//   Job=N                the service's report while it held the job (absent
//   ...                  from a service without `report`)

struct HandedOutcome {
    JobStatus status;                // the final status
    std::optional<JobReport> report;
    pid_t handedBy = 0;
};

// Writes the outcome of `job` (`status`, its final status, and `report`)
// for its owner, in the hold `hold`. False with *why.
bool handOverOutcome(const ClientLock& hold, const std::string& socketPath, const JobRef& job,
                     const JobStatus& status, const std::optional<JobReport>& report, std::string* why);

// For the owner of `job`: the outcome another client handed over, read and
// removed. Nothing when there is none, or what is there is not this job's
// (another service's job of the same number) or is not to be trusted.
std::optional<HandedOutcome> takeHandedOutcome(const std::string& socketPath, const JobRef& job);

#endif
