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

}  // namespace

// A service that holds another job refuses the run, or under --wait is
// asked again (up to the bound) until it is free: the other job is only
// looked at, never touched (but for one that has ended and stays
// unreleased for the grace: RELEASE_ABANDONED), and who is waited for is
// said once, and once more when it has ended.
SetUpDecision afterRefusedSet(const RefusedSet& seen, const SyncPlan& plan, SetUpWait* wait,
                              std::chrono::steady_clock::time_point now)
{
    if (seen.setUp.kind == SetUp::LOST) return end(errorEnding(RunOutcome::Lost, seen.setUp.error));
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
    if (plan.waitBound.count() > 0 && now - wait->started >= plan.waitBound) {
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
