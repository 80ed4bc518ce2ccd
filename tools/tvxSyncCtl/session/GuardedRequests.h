#ifndef TVXSYNCCTL_GUARDEDREQUESTS_H
#define TVXSYNCCTL_GUARDEDREQUESTS_H

#include <optional>
#include <string>

#include "JobRef.h"
#include "Report.h"
#include "ServiceSession.h"
#include "StatusText.h"

// The requests by which a client acts on a job it means, each sent in one
// hold of the client-wide lock right after a status and a report that show
// the service still holds that very job (isJob: its number, its
// parameters, its service). Between a client's look at the service and its
// request another client may release the job and set up its own; in one
// hold nobody can, but for an administrator's raw command. One hold per
// call: nothing sleeps while the lock is held.

// One look at the service: its status in *st, and the job it holds (or the
// Free service) in *held: the service's pid, the parameters shown, and the
// job's number from its report (0 when none came: a service that does not
// know `report`, or a failed exchange; *report, when given, gets the report
// or nothing). False with *why when the status exchange failed or its reply
// is not a status text.
bool lookAtJob(const ServiceSession& session, JobStatus* st, JobRef* held, std::string* why,
               std::optional<JobReport>* report = nullptr);

// What became of a guarded request.
struct Guarded {
    enum Kind {
        SENT,       // the service held the job: `answer` is its answer to the request
        OTHER_JOB,  // the service holds another job, or none: nothing sent
        NOT_ENDED,  // release: the job has not ended (nor, where allowed, is it unstarted): nothing sent
        NO_STATUS,  // no status or report came: nothing sent (why)
        NOT_LOCKED, // the client-wide lock was not to be had: nothing sent (why)
    };
    Kind kind = NO_STATUS;
    Answer answer;     // SENT
    JobStatus status;  // SENT, OTHER_JOB, NOT_ENDED: the status seen in the hold
    std::optional<JobReport> report;  // SENT, OTHER_JOB, NOT_ENDED: the report seen in the hold
    std::string why;   // NO_STATUS, NOT_LOCKED: one line
};

Guarded guardedStart(const ServiceSession& session, const JobRef& job);
Guarded guardedResume(const ServiceSession& session, const JobRef& job);
Guarded guardedAbort(const ServiceSession& session, const JobRef& job);
// Releases `job` once it has ended, or while it is Ready (set up, never
// started) unless `endedOnly`.
Guarded guardedRelease(const ServiceSession& session, const JobRef& job, bool endedOnly);

// Whether the service holds `job` now, looked at under the lock `hold`:
// SENT (with nothing sent) when it does; OTHER_JOB or NO_STATUS otherwise.
// For a sequence of requests in one hold (set-up, takeover, a release with
// the outcome handed over: `status` and `report` are what the hold saw).
Guarded checkJob(const ClientLock& hold, const ServiceSession& session, const JobRef& job);

#endif
