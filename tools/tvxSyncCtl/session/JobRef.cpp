/*
 * Matches a status against a job reference, in which a zero number or pid matches anything.
 */
#include "JobRef.h"

bool isJob(const JobRef& job, const JobStatus& st, pid_t servedBy, uint64_t number)
{
    if (st.state == JobState::Free || !isThisJob(st, job.params)) return false;
    if (job.number != 0 && number != job.number) return false;
    return job.service == 0 || servedBy == 0 || servedBy == job.service;
}
