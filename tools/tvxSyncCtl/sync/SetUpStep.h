#ifndef TVXSYNCCTL_SETUPSTEP_H
#define TVXSYNCCTL_SETUPSTEP_H

#include <chrono>
#include <optional>
#include <string>

#include "ResumeRules.h"
#include "RunEnd.h"
#include "ServiceJob.h"

// The sync run's step after the service did not set its job up: what the
// answer to `set` and the job the service holds make the run do (refuse,
// take the job over, release an ended one, or wait), and, while it waits,
// when the wait's bound runs out and whom it says it waits for. No I/O and
// no clock: the run sends set, reads the service's job, passes the time it
// did so (`now`), and does what the step decides.

// What stays the same over the refused sets of one set-up.
struct SetUpWait {
    std::chrono::steady_clock::time_point started;  // when the run began to set its job up
    std::string waitingFor;  // whom the last waiting line named; "" while none was said
};

// What the run saw: the answer to its set, and the job the service holds.
struct RefusedSet {
    SetUp setUp;              // REFUSED or LOST
    bool namesRate = false;   // the run's set asks for --max-rate
    // A set refused as not free: the service's job, when its status came
    // (with how long it has been seen ended: EndedSighting).
    std::optional<HeldJob> held;
};

// What the run does next.
struct SetUpDecision {
    enum Kind {
        END,                // the run ends with `end`
        TAKE_OVER,          // the held job is this run's (`held`: TAKE_OVER)
        // Release the abandoned job `held.job` (its outcome said, and handed
        // to its live owner first when `held.handOff`), and set up again.
        RELEASE_ABANDONED,
        // Say `say` (unless "") on standard error, sleep a poll, and set up
        // again; an interrupt during the sleep ends the run with
        // `interrupted`.
        WAIT,
    };
    Kind kind = END;
    HeldJobDecision held;  // TAKE_OVER, RELEASE_ABANDONED
    Ending end;            // END
    std::string say;       // WAIT
    Ending interrupted;    // WAIT
};

// The step after a set that did not set the job up, at `now`; *wait is
// this set-up's state (its start, and who was said to be waited for).
SetUpDecision afterRefusedSet(const RefusedSet& seen, const SyncPlan& plan, SetUpWait* wait,
                              std::chrono::steady_clock::time_point now);

#endif
