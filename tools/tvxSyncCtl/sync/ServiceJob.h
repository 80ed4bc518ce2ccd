#ifndef TVXSYNCCTL_SERVICEJOB_H
#define TVXSYNCCTL_SERVICEJOB_H

#include <sys/types.h>

#include <string>

#include "Job.h"
#include "ServiceSession.h"
#include "StatusText.h"

class Interrupts;
class Notes;

// The sync run's own job in the service: set up exactly as sent, and
// released only while the service still shows it. The protocol carries no
// job identity, so "its own" is a job with its parameters (isThisJob).

// The service's status in *st; false with *error when there is none (the
// exchange failed, or the reply is not a status text).
bool jobStatus(const ServiceSession& session, JobStatus* st, std::string* error);

struct SetUp {
    enum Kind { SET_UP, REFUSED, LOST };
    Kind kind = LOST;
    Answer refusal;     // REFUSED: the service's answer to set
    std::string error;  // LOST: the exchange failed, or the service shows another job
};

// Sends set and makes sure the service took the job as sent.
SetUp setUpJob(const ServiceSession& session, const JobParams& job);

enum class Release { RELEASED, GONE, NOT_RELEASED };

// Releases the job `job` once the service shows it ended (or never
// started, unless `endedOnly`). A release refused because the job's stages
// are still stopping is retried for a while (said once on `notes`),
// unless an interrupt comes. GONE when another client released it first;
// *why says why it was not released otherwise.
Release releaseJob(const ServiceSession& session, const JobParams& job, Interrupts& interrupts,
                   Notes& notes, std::string* why, bool endedOnly = false);

#endif
