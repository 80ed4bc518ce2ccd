#include "ServiceJob.h"

#include <unistd.h>

#include <chrono>
#include <optional>

#include "GuardedRequests.h"
#include "Interrupts.h"
#include "Notes.h"
#include "OutcomeHandOff.h"
#include "Program.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a release refused because the job's stages are still stopping is
// retried. The service itself waits up to 2 s per release for them.
const auto kReleaseRetryFor = std::chrono::seconds(30);
const int kReleaseRetryMs = 500;

SetUp lost(const std::string& error)
{
    SetUp s;
    s.error = error;
    return s;
}

SetUp refused(const Answer& answer)
{
    SetUp s;
    s.kind = SetUp::REFUSED;
    s.refusal = answer;
    return s;
}

// When the Free service still shows compare mode: sets up the smallest
// compare-mode job on `job`'s disks and releases it, which restores the
// defaults. True when it did; false with *error when an exchange failed, or
// false alone when it did not (nothing left set up).
bool clearStaleCompareMode(const ClientLock& hold, const ServiceSession& session, const JobParams& job,
                           std::string* error)
{
    JobStatus st;
    if (!jobStatus(session, &st, error)) return false;
    if (st.state != JobState::Free || !st.microscan) return false;
    JobParams least = job;
    least.microscan = true;
    least.sourceOffset = least.destOffset = 0;
    least.length = least.blockSize = 512;
    least.blockCount = 1;
    Answer a = session.set(hold, least);
    if (!a.done()) {
        if (a.kind == Answer::NO_ANSWER) *error = a.text;
        return false;
    }
    if (!jobStatus(session, &st, error) || !isThisJob(st, least)) return false;
    a = session.release(hold);
    if (a.kind == Answer::NO_ANSWER) *error = a.text;
    return a.done();
}

// The job set up holds the rate `job` asks for (0: none), as echo shows it.
// A set that asks for no rate does not name --max-rate (a service of the
// command language's nine options does not know it), so a Free service
// that kept the rate of someone's refused `set --max-rate ...` would hold
// this job to it: the job is then released and set up once more naming
// the rate, which that service knows, since its echo shows one. A
// service whose echo has no MaxRate line is never sent the option.
SetUp withItsRate(const ClientLock& hold, const ServiceSession& session, const JobParams& job)
{
    SetUp done;
    done.kind = SetUp::SET_UP;
    EchoAnswer echo = session.echo();
    if (echo.kind == EchoAnswer::NO_ANSWER) return lost(echo.text);
    if (!echo.ok()) return lost("the service's reply to echo is not a parameter text: " + echo.text.substr(0, 200));
    if (echo.maxRate == job.maxRate) return done;
    std::string error;
    JobStatus st;
    Answer a = session.release(hold);
    if (a.kind == Answer::NO_ANSWER) return lost(a.text);
    if (a.done()) {
        a = session.set(hold, job, true);
        if (a.kind == Answer::NO_ANSWER) return lost(a.text);
        // Another client's job set up in between: busy, as at the first set.
        if (!a.done()) return refused(a);
        if (!jobStatus(session, &st, &error)) return lost(error);
        echo = session.echo();
        if (echo.kind == EchoAnswer::NO_ANSWER) return lost(echo.text);
        if (isThisJob(st, job) && echo.ok() && echo.maxRate == job.maxRate) return done;
    }
    return lost("the service does not hold the job that was set up to the rate asked (another client may have "
                "released it)");
}

}  // namespace

bool jobStatus(const ServiceSession& session, JobStatus* st, std::string* error, bool* unreachable, pid_t* servedBy)
{
    const StatusAnswer a = session.status();
    if (unreachable != nullptr) *unreachable = a.unreachable;
    if (servedBy != nullptr) *servedBy = a.servedBy;
    if (a.kind == StatusAnswer::NO_ANSWER) {
        *error = a.text;
        return false;
    }
    if (!a.ok()) {
        *error = "the service's reply to status is not a status text: " + a.text.substr(0, 200);
        return false;
    }
    *st = a.status;
    return true;
}

namespace {

// setUpJob's requests, in its hold.
SetUp setUpInHold(const ClientLock& hold, const ServiceSession& session, const JobParams& job)
{
    std::string error;
    Answer a = session.set(hold, job);
    if (a.kind == Answer::NO_ANSWER) {
        SetUp gone = lost(a.text);
        gone.unreachable = a.unreachable;
        return gone;
    }
    // A refused set leaves the values it parsed in the Free service, and no
    // option turns compare mode off again: after someone's refused
    // `set ... --microscan` a whole-copy job is set up in compare mode, or
    // refused when compare mode cannot take it (its blocks of 1 MiB). Only
    // release restores the defaults, and only a job that was set up can be
    // released.
    if (!a.done()) {
        if (job.microscan || !a.refused(Refusal::BAD_PARAMETERS)) return refused(a);
        if (!clearStaleCompareMode(hold, session, job, &error)) return error.empty() ? refused(a) : lost(error);
        a = session.set(hold, job);
        if (a.kind == Answer::NO_ANSWER) return lost(a.text);
        if (!a.done()) return refused(a);
    }
    JobStatus st;
    if (!jobStatus(session, &st, &error)) return lost(error);
    if (isThisJob(st, job)) return withItsRate(hold, session, job);
    // Set up in compare mode: this run releases its own job and sets it up
    // once more.
    JobParams compare = job;
    compare.microscan = true;
    if (st.state == JobState::Ready && !job.microscan && isThisJob(st, compare)) {
        a = session.release(hold);
        if (a.kind == Answer::NO_ANSWER) return lost(a.text);
        if (a.done()) {
            a = session.set(hold, job);
            if (a.kind == Answer::NO_ANSWER) return lost(a.text);
            if (a.done()) {
                if (!jobStatus(session, &st, &error)) return lost(error);
                if (isThisJob(st, job)) return withItsRate(hold, session, job);
            }
        }
    }
    return lost("the service does not show the job that was set up (another client may have released it)");
}

}  // namespace

SetUp setUpJob(const ServiceSession& session, const JobParams& job, OwnerLock* owner, const std::string& pair)
{
    std::string error;
    const std::optional<ClientLock> hold = session.lock("set", &error);
    if (!hold) return lost(error);
    SetUp s = setUpInHold(*hold, session, job);
    if (s.kind != SetUp::SET_UP) return s;
    // The job as this run means it from here on: its number, its service.
    JobStatus st;
    if (!lookAtJob(session, &st, &s.job, &error)) return lost(error);
    if (owner->take(*hold, session.socketPath(), s.job, pair, &error)) return s;
    // Nobody would know the job is this run's: not left set up.
    session.release(*hold);
    return lost("cannot own the job that was set up: " + error);
}

bool ownJob(const ServiceSession& session, const JobRef& job, OwnerLock* owner, const std::string& pair,
            std::string* why)
{
    const std::optional<ClientLock> hold = session.lock("takeover", why);
    if (!hold) return false;
    const Guarded seen = checkJob(*hold, session, job);
    if (seen.kind != Guarded::SENT) {
        if (seen.kind == Guarded::OTHER_JOB) *why = "the service no longer holds the job (another client released it)";
        else *why = seen.why;
        return false;
    }
    const std::optional<LiveOwner> other = liveOwner(session.socketPath(), job);
    if (other && other->pid != getpid()) {
        *why = "the job is owned by another live client (pid " + std::to_string(other->pid) + ")";
        return false;
    }
    return owner->take(*hold, session.socketPath(), job, pair, why);
}

Release releaseForItsOwner(const ServiceSession& session, const JobRef& job, std::string* why)
{
    const std::optional<ClientLock> hold = session.lock("release", why);
    if (!hold) return Release::NOT_RELEASED;
    const Guarded seen = checkJob(*hold, session, job);
    if (seen.kind == Guarded::OTHER_JOB) return Release::GONE;
    if (seen.kind != Guarded::SENT) {
        *why = seen.why;
        return Release::NOT_RELEASED;
    }
    if (!isFinal(seen.status.state)) {
        *why = std::string("the job is ") + jobStateName(seen.status.state);
        return Release::NOT_RELEASED;
    }
    if (!handOverOutcome(*hold, session.socketPath(), job, seen.status, seen.report, why)) {
        *why = "its outcome could not be handed to its owner: " + *why;
        return Release::NOT_RELEASED;
    }
    const Answer a = session.release(*hold);
    if (a.done()) return Release::RELEASED;
    *why = a.kind == Answer::NO_ANSWER ? a.text : "the service answered the release with \"" + a.text + "\"";
    return Release::NOT_RELEASED;
}

Release releaseJob(const ServiceSession& session, const JobRef& job, Interrupts& interrupts,
                   Notes& notes, std::string* why, bool endedOnly)
{
    const Clock::time_point deadline = Clock::now() + kReleaseRetryFor;
    const int interruptsBefore = interrupts.count();
    bool told = false;
    for (;;) {
        // Checked in the release's own hold: a job that another client has
        // released (and maybe replaced) is not this run's to release.
        const Guarded g = guardedRelease(session, job, endedOnly);
        switch (g.kind) {
        case Guarded::SENT: break;
        case Guarded::OTHER_JOB: *why = "another client released the job first"; return Release::GONE;
        case Guarded::NOT_ENDED: *why = std::string("the job is ") + jobStateName(g.status.state); return Release::NOT_RELEASED;
        case Guarded::NO_STATUS:
        case Guarded::NOT_LOCKED: *why = g.why; return Release::NOT_RELEASED;
        }
        const Answer& a = g.answer;
        if (a.kind == Answer::NO_ANSWER) {
            *why = a.text;
            return Release::NOT_RELEASED;
        }
        if (a.done()) return Release::RELEASED;
        if (!a.refused(Refusal::STILL_STOPPING) || Clock::now() >= deadline ||
            interrupts.count() != interruptsBefore) {
            *why = "the service answered the release with \"" + a.text + "\"";
            return Release::NOT_RELEASED;
        }
        if (!told) notes.note(std::string(kProgram) + ": the service is still stopping the job; retrying the release");
        told = true;
        interrupts.sleep(kReleaseRetryMs);
    }
}
