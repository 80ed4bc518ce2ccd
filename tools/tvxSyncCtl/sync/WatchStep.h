#ifndef TVXSYNCCTL_WATCHSTEP_H
#define TVXSYNCCTL_WATCHSTEP_H

#include <sys/types.h>

#include <chrono>
#include <string>

#include "Checkpoint.h"
#include "GuardedRequests.h"
#include "Job.h"
#include "RunEnd.h"
#include "RunState.h"
#include "ServiceSession.h"
#include "StatusText.h"

// The sync run's steps while it watches its job: what each look at the
// service makes the run do (look again, record a point, abort on the first
// interrupt, stop waiting on the second, lost, released by another client,
// ended), and the time the record shows. No I/O and no clock: the run asks
// for the status, passes what it got and when (`now`), and sends, sleeps
// and records as the step decides.

// One job's watch.
struct JobWatch {
    JobParams job;  // the job watched, as this run set it up or took it over
    // The job began before this run watched it (taken over): its time is
    // the service's report's, at its end.
    bool takenOver = false;
    // --wait with a FILE: a service that goes away (restarted) is waited
    // for, and the run goes on from FILE's point once it is back.
    bool outlivesRestart = false;
    // The pid of the service that holds the job (0: unknown). A status
    // answered by another pid is a service started since: this one is gone.
    pid_t service = 0;
    std::chrono::steady_clock::time_point started;    // when this run began to watch it
    std::chrono::steady_clock::time_point nextPoint;  // when its next point is due in FILE
    int interruptsSeen = 0;
};

// How often a running job's progress is recorded in the resume file.
constexpr std::chrono::seconds kPointEvery{2};

// A watch of `job` (taken over, or set up by this run) that the service
// `service` holds, beginning at `now`.
JobWatch startWatch(const JobParams& job, bool takenOver, bool outlivesRestart,
                    std::chrono::steady_clock::time_point now, pid_t service = 0);

// One look at the service.
struct StatusLook {
    bool answered = false;  // a status came
    std::string why;        // not answered: why not
    JobStatus status;       // answered
    int interrupts = 0;     // the interrupts the run has had so far
    bool unreachable = false;  // not answered: no service at the socket (StatusAnswer::unreachable)
    pid_t servedBy = 0;        // answered: the pid of the service that answered (0: unknown)
};

// What the run does next.
struct WatchDecision {
    enum Kind {
        // No status, or one of a service started since the job's (`why`
        // says which): FILE records the point of the last status seen (what
        // it showed written was handed to the destination before the
        // service went), and the run ends with lostWhileRunning().
        SERVICE_LOST,
        // No service at the socket, or one started since the job's, under
        // --wait with a FILE (outlivesRestart):
        // FILE records the point of the last status seen, the run says
        // serviceGone(), and sets up its job again from FILE's point,
        // waiting for the service to come back.
        SERVICE_GONE,
        END,           // the run ends with `end`
        // The service holds another job, or none: look for the outcome that
        // the client which released it handed over (afterGone).
        GONE,
        ENDED,         // the job has reached its final state (the run state's `last`)
        HANDED_OVER,   // (afterGone) ended as the outcome handed over says (the run state's `last`)
        LOOK,          // show the progress, and look again when it is time
        ABORT,         // show the progress, and send abort (afterAbort)
        STOP,          // show the progress, FILE records its point, and the run ends with `end`
        LOOK_AT_ONCE,  // (afterAbort) say `note`, and look again at once
    };
    Kind kind = LOOK;
    // LOOK, ABORT, STOP: a point is due: FILE records the status's before
    // anything else is done.
    bool recordPoint = false;
    Ending end;        // END, STOP
    std::string note;  // LOOK_AT_ONCE
    std::string why;   // SERVICE_LOST, SERVICE_GONE: what became of the service
};

// The step on a look at `now`: writes the job's last status and the time
// to show into *run, and the watch's own state into *watch.
WatchDecision onStatus(const StatusLook& look, RunState* run, JobWatch* watch,
                       std::chrono::steady_clock::time_point now);

// The step after this run sent abort (ABORT), with what became of it.
WatchDecision afterAbort(const Guarded& abort, RunState* run);

// The step after the job was found gone (GONE), with the final status that
// the client which released it handed over, if any.
WatchDecision afterGone(const std::optional<JobStatus>& handed, RunState* run);

// Why a job is gone with its service when the status came from `now`, a
// service started since the job's `was` (a restart between two looks).
std::string serviceReplaced(pid_t was, pid_t now);

// The end of a run that lost the service while its job ran (`why`):
// where the range was last seen (run.last, in the figures of the range
// `recorded` holds, from where the job began in it), and, with a FILE, what
// FILE holds now (`file`, `recorded`).
Ending lostWhileRunning(const RunState& run, const std::string& file, const Checkpoint& recorded,
                        const std::string& why);
// What a run says when the service went away while its job ran, and it
// waits for the service to go on from FILE's point (SERVICE_GONE).
std::string serviceGone(const RunState& run, const std::string& file, const Checkpoint& recorded,
                        const std::string& why);

#endif
