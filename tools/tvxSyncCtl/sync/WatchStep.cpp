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

JobWatch startWatch(const JobParams& job, bool takenOver, Clock::time_point now)
{
    JobWatch w;
    w.job = job;
    w.takenOver = takenOver;
    w.started = now;
    w.nextPoint = now + kPointEvery;
    return w;
}

WatchDecision onStatus(const StatusLook& look, RunState* run, JobWatch* watch, Clock::time_point now)
{
    if (!look.answered) return decision(WatchDecision::SERVICE_LOST);
    const JobStatus& st = look.status;
    if (!isThisJob(st, watch->job)) {
        run->released = -1;
        return endWith(WatchDecision::END,
                       errorEnding(RunOutcome::Lost,
                                   "the service no longer holds this job: another client released it before it "
                                   "ended"));
    }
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

WatchDecision afterAbort(const Answer& answer, RunState* run)
{
    if (answer.kind == Answer::NO_ANSWER) {
        return endWith(WatchDecision::END,
                       errorEnding(RunOutcome::Lost, "could not abort the job: " + answer.text +
                                                         "; it may still be running"));
    }
    // "Incorrect state": the job ended between the status and the abort;
    // its final state is seen next.
    run->abortSent = true;
    WatchDecision d = decision(WatchDecision::LOOK_AT_ONCE);
    d.note = std::string(kProgram) +
             ": interrupted: aborting the job and waiting for it to stop (interrupt again to stop waiting)";
    return d;
}

Ending lostWhileRunning(const RunState& run, const std::string& file, const Checkpoint& recorded,
                        const std::string& why)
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
    return errorEnding(RunOutcome::Lost, "lost the service while the job ran (" + seen + "): " + why +
                                             "; the job may still be running (see tvxSyncCtl status)");
}
