/*
 * Sends start, resume, abort or release under the client-wide lock once the service is seen to
 * hold the job meant. The public requests differ in the Act they hand to guarded(), which takes
 * the lock, has checkJob() compare the job and sends under that same lock. checkJob() gets its
 * view from lookAtJob(), which folds a status and a report into one JobRef. A step that fails
 * returns early, before the request goes out.
 */
#include "GuardedRequests.h"

#include <optional>

namespace {

enum class Act { START, RESUME, ABORT, RELEASE, RELEASE_ENDED };

const char* requestWord(Act act)
{
    switch (act) {
    case Act::START: return "start";
    case Act::RESUME: return "resume";
    case Act::ABORT: return "abort";
    case Act::RELEASE:
    case Act::RELEASE_ENDED: return "release";
    }
    return "";
}

Guarded guarded(const ServiceSession& session, const JobRef& job, Act act)
{
    Guarded g;
    // `hold` has to outlive both the check and the request below; letting it go in between would
    // let another client swap the job.
    const std::optional<ClientLock> hold = session.lock(requestWord(act), &g.why);
    if (!hold) {
        g.kind = Guarded::NOT_LOCKED;
        return g;
    }
    g = checkJob(*hold, session, job);
    // SENT means at this point that the job matched; the request itself goes out in the switch
    // below.
    if (g.kind != Guarded::SENT) return g;
    const bool ended = isFinal(g.status.state);
    // A Ready job passes for RELEASE but gives NOT_ENDED for RELEASE_ENDED; a final state passes
    // for both.
    if ((act == Act::RELEASE_ENDED && !ended) || (act == Act::RELEASE && !ended && g.status.state != JobState::Ready)) {
        g.kind = Guarded::NOT_ENDED;
        return g;
    }
    switch (act) {
    case Act::START: g.answer = session.start(*hold); break;
    case Act::RESUME: g.answer = session.resume(*hold); break;
    case Act::ABORT: g.answer = session.abort(*hold); break;
    case Act::RELEASE:
    case Act::RELEASE_ENDED: g.answer = session.release(*hold); break;
    }
    return g;
}

}  // namespace

bool lookAtJob(const ServiceSession& session, JobStatus* st, JobRef* held, std::string* why,
               std::optional<JobReport>* report)
{
    // Status and report are two exchanges and no lock is taken here, so the caller's hold is what
    // keeps both about one job.
    const StatusAnswer seen = session.status();
    if (seen.kind == StatusAnswer::NO_ANSWER) {
        *why = seen.text;
        return false;
    }
    if (!seen.ok()) {
        *why = "the service's reply to status is not a status text: " + seen.text.substr(0, 200);
        return false;
    }
    *st = seen.status;
    *held = JobRef();
    held->service = seen.servedBy;
    if (st->state != JobState::Free) jobShown(*st, &held->params);
    // Nothing from a service that does not know `report` (it numbers no
    // jobs), or when the exchange failed.
    const std::optional<JobReport> r = session.report();
    if (r) held->number = r->job;
    if (report != nullptr) *report = r;
    return true;
}

Guarded checkJob(const ClientLock&, const ServiceSession& session, const JobRef& job)
{
    Guarded g;
    JobRef held;
    // g.kind still has its default NO_STATUS here, so both early returns report that, with the
    // reason in g.why.
    if (!lookAtJob(session, &g.status, &held, &g.why, &g.report)) return g;
    // A job meant by its number is told by its number: without a report
    // nothing shows whether the service still holds it.
    if (job.number != 0 && !g.report) {
        g.why = "the service gave no report of its job";
        return g;
    }
    g.kind = isJob(job, g.status, held.service, held.number) ? Guarded::SENT : Guarded::OTHER_JOB;
    return g;
}

Guarded guardedStart(const ServiceSession& session, const JobRef& job) { return guarded(session, job, Act::START); }
Guarded guardedResume(const ServiceSession& session, const JobRef& job) { return guarded(session, job, Act::RESUME); }
Guarded guardedAbort(const ServiceSession& session, const JobRef& job) { return guarded(session, job, Act::ABORT); }
Guarded guardedRelease(const ServiceSession& session, const JobRef& job, bool endedOnly)
{
    return guarded(session, job, endedOnly ? Act::RELEASE_ENDED : Act::RELEASE);
}
