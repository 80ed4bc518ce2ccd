#ifndef TVXSYNCCTL_SERVICEJOB_H
#define TVXSYNCCTL_SERVICEJOB_H

#include <sys/types.h>

#include <string>

#include "Job.h"
#include "JobOwner.h"
#include "JobRef.h"
#include "ServiceSession.h"
#include "StatusText.h"

class Interrupts;
class Notes;

// The sync run's own job in the service: set up exactly as sent, owned
// (JobOwner.h) from the hold that set it up, and acted on only while the
// service still shows it: its number in the service's report, its
// parameters and its service (JobRef, GuardedRequests.h).

// The service's status in *st; false with *error when there is none (the
// exchange failed, or the reply is not a status text), and *unreachable
// (when given) whether no service was at the socket; *servedBy (when given)
// the pid of the service that answered (0: unknown).
bool jobStatus(const ServiceSession& session, JobStatus* st, std::string* error, bool* unreachable = nullptr,
               pid_t* servedBy = nullptr);

struct SetUp {
    enum Kind { SET_UP, REFUSED, LOST };
    Kind kind = LOST;
    JobRef job;         // SET_UP: the job, as this run means it from here on
    Answer refusal;     // REFUSED: the service's answer to set
    std::string error;  // LOST: the exchange failed, or the service shows another job
    // LOST: no service at the socket when set was sent (Answer::unreachable):
    // nothing was set up.
    bool unreachable = false;
};

// Sends set and makes sure the service took the job as sent, and makes
// this process its owner (`owner`, the run's `pair`), all in one hold of
// the client-wide lock. A job that cannot be owned is released again
// (LOST).
SetUp setUpJob(const ServiceSession& session, const JobParams& job, OwnerLock* owner, const std::string& pair);

// Makes this process the owner of `job`, the service's job that the rules
// found to be this run's (a takeover), in one hold in which the service
// still shows it and no other live client owns it. False with *why.
bool ownJob(const ServiceSession& session, const JobRef& job, OwnerLock* owner, const std::string& pair,
            std::string* why);

enum class Release { RELEASED, GONE, NOT_RELEASED };

// Releases the job `job` once the service shows it ended (or never
// started, unless `endedOnly`). A release refused because the job's stages
// are still stopping is retried for a while (said once on `notes`),
// unless an interrupt comes; the client-wide lock is let go between tries.
// GONE when the service holds another job (or none): another client
// released it first; *why says why it was not released otherwise.
Release releaseJob(const ServiceSession& session, const JobRef& job, Interrupts& interrupts,
                   Notes& notes, std::string* why, bool endedOnly = false);

// Releases the ended job `job` that a live client owns, in that client's
// place: in one hold of the client-wide lock, once the service still shows
// it ended, its outcome (the final status and the report seen in that
// hold) is handed to its owner (OutcomeHandOff.h) and the job released.
// One try: a release refused is tried again at the caller's next look.
// GONE when the service no longer holds it; *why says why it was not
// released otherwise.
Release releaseForItsOwner(const ServiceSession& session, const JobRef& job, std::string* why);

#endif
