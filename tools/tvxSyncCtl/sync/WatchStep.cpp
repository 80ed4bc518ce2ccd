#include "WatchStep.h"

#include "Format.h"
#include "Program.h"

namespace {

using Clock = std::chrono::steady_clock;

WatchDecision decision(WatchDecision::Kind kind)
{
    WatchDecision d;
    d.kind = kind;
    return d;
}

WatchDecision endWith(WatchDecision::Kind kind, const Ending& end)
{
    WatchDecision d = decision(kind);
    d.end = end;
    return d;
}

}  // namespace

JobWatch startWatch(const JobParams& job, bool takenOver, bool outlivesRestart, Clock::time_point now, pid_t service)
{
    JobWatch w;
    w.job = job;
    w.takenOver = takenOver;
    w.outlivesRestart = outlivesRestart;
    w.service = service;
    w.started = now;
    w.nextPoint = now + kPointEvery;
    return w;
}

WatchDecision onStatus(const StatusLook& look, RunState* run, JobWatch* watch, Clock::time_point now)
{
    if (!look.answered) {
        WatchDecision d = decision(look.unreachable && watch->outlivesRestart ? WatchDecision::SERVICE_GONE
                                                                              : WatchDecision::SERVICE_LOST);
        d.why = look.why;
        return d;
    }
    // A restart quicker than the looks: the service that answers was
    // started after the job's, which went with its job; what it holds (none,
    // or another client's job set up since) says nothing of this run's.
    if (watch->service != 0 && look.servedBy != 0 && look.servedBy != watch->service) {
        WatchDecision d = decision(watch->outlivesRestart ? WatchDecision::SERVICE_GONE : WatchDecision::SERVICE_LOST);
        d.why = serviceReplaced(watch->service, look.servedBy);
        return d;
    }
    const JobStatus& st = look.status;
    if (!isThisJob(st, watch->job)) return decision(WatchDecision::GONE);
    run->last = st;
    const double watched = std::chrono::duration<double>(now - watch->started).count();
    if (watch->takenOver) {
        // It ran before this run watched it: its time is its own from its
        // start, which the service's report tells at its end (closeJob);
        // never UsedSeconds, which stops early.
        run->seconds = -1;
        run->watchedSeconds = watched;
        if (!isFinal(st.state)) run->sawRunning = true;
    } else {
        // The run's own clock, from set-up to the final state; unknown when
        // an earlier job's time is.
        run->seconds = run->earlierSeconds < 0 ? -1 : run->earlierSeconds + watched;
    }
    if (isFinal(st.state)) return decision(WatchDecision::ENDED);

    WatchDecision d = decision(WatchDecision::LOOK);
    if (now >= watch->nextPoint) {
        d.recordPoint = true;
        watch->nextPoint = now + kPointEvery;
    }
    if (look.interrupts > watch->interruptsSeen) {
        watch->interruptsSeen = look.interrupts;
        if (!run->abortSent) {
            d.kind = WatchDecision::ABORT;
            return d;
        }
        d.kind = WatchDecision::STOP;
        d.end = ending(RunOutcome::Interrupted,
                       "Interrupted: stopped waiting for the aborted job to end; it was not released",
                       "stopped waiting; the job was not released: run 'tvxSyncCtl release' once 'tvxSyncCtl "
                       "status' shows it has ended");
    }
    return d;
}

WatchDecision afterAbort(const Guarded& abort, RunState* run)
{
    // Released, and maybe another job set up, since the status.
    if (abort.kind == Guarded::OTHER_JOB) return decision(WatchDecision::GONE);
    if (abort.kind != Guarded::SENT || abort.answer.kind == Answer::NO_ANSWER) {
        const std::string why = abort.kind == Guarded::SENT ? abort.answer.text : abort.why;
        return endWith(WatchDecision::END,
                       errorEnding(RunOutcome::Lost, "could not abort the job: " + why + "; it may still be running"));
    }
    // "Incorrect state": the job ended between the status and the abort;
    // its final state is seen next.
    run->abortSent = true;
    WatchDecision d = decision(WatchDecision::LOOK_AT_ONCE);
    d.note = std::string(kProgram) +
             ": interrupted: aborting the job and waiting for it to stop (interrupt again to stop waiting)";
    return d;
}

std::string serviceReplaced(pid_t was, pid_t now)
{
    return "the service that held the job (pid " + std::to_string(was) + ") has gone: pid " + std::to_string(now) +
           " answers in its place (restarted)";
}

// A job released by another client is this run's business no longer, but
// for the outcome that client handed over: a live owner's ended job is
// released in its place only after the grace, and then with its outcome.
// Without one nothing says how the job ended.
WatchDecision afterGone(const std::optional<JobStatus>& handed, RunState* run)
{
    run->released = -1;
    if (handed && isFinal(handed->state)) {
        run->last = *handed;
        return decision(WatchDecision::HANDED_OVER);
    }
    return endWith(WatchDecision::END,
                   errorEnding(RunOutcome::Lost,
                               "the service no longer holds this job: it was released by another client; its "
                               "outcome is unknown"));
}

namespace {

// Where the job was last seen, and what FILE holds.
std::string lastSeen(const RunState& run, const std::string& file, const Checkpoint& recorded)
{
    // In the range's figures, as FILE's: the job watched began where this
    // run's first job began, after the jobs before it.
    uint64_t began = run.resumedAt;
    for (const JobStatus& earlier : run.earlierJobs) began += earlier.length;
    std::string seen = run.last ? "the range was last seen with " + formatBytes(began + doneBytes(*run.last)) +
                                      " of " + formatBytes(recorded.job.length) + " done"
                                : "before the job's first status";
    if (!file.empty()) {
        seen += "; " + file + " holds the destination up to date to " + formatBytes(recorded.done) + " of " +
                formatBytes(recorded.job.length);
    }
    return seen;
}

}  // namespace

Ending lostWhileRunning(const RunState& run, const std::string& file, const Checkpoint& recorded,
                        const std::string& why)
{
    return errorEnding(RunOutcome::Lost, "lost the service while the job ran (" + lastSeen(run, file, recorded) +
                                             "): " + why + "; the job may still be running (see tvxSyncCtl status)");
}

std::string serviceGone(const RunState& run, const std::string& file, const Checkpoint& recorded,
                        const std::string& why)
{
    return "lost the service while the job ran (" + lastSeen(run, file, recorded) + "): " + why +
           "; waiting for it to come back, to go on from " + formatBytes(recorded.done);
}
