#include "SetUpStep.h"

namespace {

SetUpDecision end(const Ending& ending)
{
    SetUpDecision d;
    d.kind = SetUpDecision::END;
    d.end = ending;
    return d;
}

SetUpDecision refuse(const std::string& message) { return end(errorEnding(RunOutcome::Refused, message)); }

// Whether the wait began `bound` or longer before `now` (0: no bound).
bool boundReached(const SetUpWait& wait, std::chrono::seconds bound, std::chrono::steady_clock::time_point now)
{
    return bound.count() > 0 && now - wait.started >= bound;
}

// Under --wait, a service that is not there (restarting, say) is waited
// for like a busy one, up to the bound; then the run is lost.
SetUpDecision waitForService(const std::string& why, const SyncPlan& plan, SetUpWait* wait,
                             std::chrono::steady_clock::time_point now)
{
    if (boundReached(*wait, plan.waitBound, now)) {
        return end(errorEnding(RunOutcome::Lost, why + "; waited " + std::to_string(plan.waitBound.count()) + " s"));
    }
    SetUpDecision d;
    d.kind = SetUpDecision::WAIT;
    if (wait->waitingFor != "the service") {
        wait->waitingFor = "the service";
        d.say = "waiting for the service to come back: " + why;
    }
    d.interrupted = ending(RunOutcome::Interrupted, "Interrupted while waiting for the service");
    return d;
}

}  // namespace

// A service that holds another job refuses the run, or under --wait is
// asked again (up to the bound) until it is free: the other job is only
// looked at, never touched (but for one that has ended and stays
// unreleased for the grace: RELEASE_ABANDONED), and who is waited for is
// said once, and once more when it has ended.
SetUpDecision afterRefusedSet(const RefusedSet& seen, const SyncPlan& plan, SetUpWait* wait,
                              std::chrono::steady_clock::time_point now)
{
    if (seen.setUp.kind == SetUp::LOST) {
        if (seen.setUp.unreachable && plan.wait) return waitForService(seen.setUp.error, plan, wait, now);
        return end(errorEnding(RunOutcome::Lost, seen.setUp.error));
    }
    const Answer& refusal = seen.setUp.refusal;
    const std::string message = "the service refused the job: " + refusal.text;
    // The client has checked every value the service refuses before set,
    // but for the rate: a service of the command language's nine options
    // does not know --max-rate.
    if (refusal.refused(Refusal::BAD_PARAMETERS) && seen.namesRate) {
        return refuse(message + " (a service that does not know --max-rate refuses it so: leave out --max-rate, "
                                "or update tvxSyncSvc)");
    }
    if (!refusal.refused(Refusal::NOT_FREE) || !seen.held) return refuse(message);
    const HeldJob& service = *seen.held;

    SetUpDecision d;
    d.held = decideHeldJob(service, plan);
    switch (d.held.kind) {
    case HeldJobDecision::TAKE_OVER: d.kind = SetUpDecision::TAKE_OVER; return d;
    case HeldJobDecision::RELEASE_ABANDONED: d.kind = SetUpDecision::RELEASE_ABANDONED; return d;
    case HeldJobDecision::BUSY: break;
    }
    if (!plan.wait) return refuse(message + " (" + d.held.why + ")");
    if (boundReached(*wait, plan.waitBound, now)) {
        return refuse(message + " (" + d.held.why + "); waited " + std::to_string(plan.waitBound.count()) + " s");
    }
    const JobStatus& other = service.status;
    const std::string disks = other.value("SourceDisk") + " to " + other.value("DestinationDisk");
    std::string whom = disks + (isFinal(other.state) ? " (ended)" : "");
    if (service.owner) whom += " " + std::to_string(service.owner->pid) + (service.owner->stopped ? " stopped" : "");
    d.kind = SetUpDecision::WAIT;
    if (whom != wait->waitingFor) {
        wait->waitingFor = whom;
        d.say = waitingLine(service, plan);
    }
    d.interrupted = ending(RunOutcome::Interrupted,
                           "Interrupted while waiting for the service's other job (" + disks + ")");
    return d;
}
