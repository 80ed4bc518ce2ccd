#ifndef TVXSYNCCTL_JOBREF_H
#define TVXSYNCCTL_JOBREF_H

#include <sys/types.h>

#include <cstdint>

#include "Job.h"
#include "StatusText.h"

// A job of the service as a client means it: the service that holds it,
// its number there, and its parameters. Parameters alone cannot tell a job
// from one of the same parameters set up after it was released (the same
// pair's next night, say); the number can, within one service's life; the
// service's pid tells a restarted service's job of the same number apart.
// Plain value.
struct JobRef {
    pid_t service = 0;    // the pid that answers at the socket (StatusAnswer::servedBy); 0: unknown
    uint64_t number = 0;  // the service's report's Job; 0: a service without `report`
    JobParams params;     // as the status shows them (isThisJob: the rate is not among them)
};

// Whether the status `st`, answered by `servedBy`, with the report's job
// number `number` (0 when the service gives none), shows the job `job`: its
// parameters, its number when `job` has one, its service when both are
// known. A Free service holds no job.
bool isJob(const JobRef& job, const JobStatus& st, pid_t servedBy, uint64_t number);

#endif
