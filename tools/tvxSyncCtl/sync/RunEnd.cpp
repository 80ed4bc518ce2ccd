/*
 * Turns the way a run ended into what it reports: an outcome, a message, lines for standard error
 * and an exit status. jobEnding (from a job's final state) and watchEnding (from what a watch saw)
 * build a RunEnding through ending(). The caller can then fill in what became of the release, the
 * resume file and the metrics file, and endOfRun folds these in and may turn a success into a
 * failure. The word and the exit status both come from one table, looked up by outcome. Nothing
 * here keeps state between calls.
 */
#include "RunEnd.h"

namespace {

// Rows are found by their outcome, not by position, so their order is free, but an outcome added
// to the enum needs a row here.
struct Row {
    RunOutcome outcome;
    const char* name;
    int exitStatus;
};

// The exit-status table (RunEnd.h, and the README's). The name is the
// result word of the summary and the metrics: the outcome of the whole
// run, after what endOfRun makes of the job's (a completed job whose resume
// file was not kept is "checkpoint_not_kept", not "completed").
const Row kRows[] = {
    {RunOutcome::Completed, "completed", 0},
    {RunOutcome::Verified, "verified", 0},
    {RunOutcome::Differences, "differences", 3},
    {RunOutcome::Failed, "failed", 1},
    {RunOutcome::Aborted, "aborted", 1},
    {RunOutcome::Interrupted, "interrupted", 130},
    {RunOutcome::Refused, "refused", 2},
    {RunOutcome::Lost, "lost", 1},
    {RunOutcome::CheckpointNotKept, "checkpoint_not_kept", 1},
};

const Row& rowOf(RunOutcome outcome)
{
    for (const Row& r : kRows) {
        if (r.outcome == outcome) return r;
    }
    return kRows[0];  // not reached: every outcome has its row
}

// The two outcomes with exit status 0. endOfRun replaces only these, so a run that had already
// failed keeps its more telling word.
bool isSuccess(RunOutcome o) { return o == RunOutcome::Completed || o == RunOutcome::Verified; }

}  // namespace

RunEnding ending(RunOutcome outcome, const std::string& message, const std::string& error)
{
    RunEnding e;
    e.outcome = outcome;
    e.message = message;
    if (!error.empty()) e.errors.push_back(error);
    return e;
}

const char* outcomeName(RunOutcome outcome) { return rowOf(outcome).name; }

int exitStatusOf(RunOutcome outcome) { return rowOf(outcome).exitStatus; }

RunEnd endOfRun(const RunEnding& e)
{
    RunEnd end;
    end.outcome = e.outcome;
    end.message = e.message;
    end.errors = e.errors;
    // The resume file is what the next run relies on: a run that left it
    // behind the job is an error whatever became of the job.
    if (!e.checkpointError.empty() && e.outcome != RunOutcome::Refused) {
        // A run that failed still gets this line and the longer message; only its outcome stays as
        // it was.
        end.errors.push_back("the resume file " + e.resumeFile + " does not record how far this run got: " +
                             e.checkpointError);
        end.message += "; the resume file was not kept up to date: " + e.checkpointError;
        if (isSuccess(end.outcome)) end.outcome = RunOutcome::CheckpointNotKept;
    }
    // Comes after the resume file's check, so a completed job with both troubles ends as
    // checkpoint_not_kept, not lost. Differences stays Differences, with status 3.
    if (e.releaseFailed && isSuccess(end.outcome)) end.outcome = RunOutcome::Lost;
    // So is a metrics file, which a monitoring system relies on.
    if (!e.metricsError.empty()) {
        end.errors.push_back(e.metricsError);
        end.message += "; " + e.metricsError;
        if (isSuccess(end.outcome)) end.outcome = RunOutcome::CheckpointNotKept;
    }
    // Looked up last, since the steps above may have changed the outcome: a Verified run whose
    // metrics file failed goes from 0 to 1.
    end.exitStatus = exitStatusOf(end.outcome);
    return end;
}

bool verifies(JobState state, bool abortSent, bool verify)
{
    return state == JobState::Completed && !abortSent && verify;
}

RunEnding jobEnding(const JobEnd& j)
{
    // Tested before abortSent: a job that failed after this run's abort is still Failed, status 1,
    // not Interrupted, 130.
    if (j.state == JobState::Failed) {
        RunEnding e;
        if (!j.logged.empty()) {
            e = ending(RunOutcome::Failed, "Failed after " + j.done + "; the service's log says: " + j.logged);
            e.errors.push_back("the job failed after " + j.done + "; the service's log says: " + j.logged);
        } else {
            e = ending(RunOutcome::Failed, "Failed after " + j.done);
            e.errors.push_back("the job failed after " + j.done + "; the service's log " + j.logPath +
                               " says why (it is written only when it exists: touch " + j.logPath + ")");
        }
        return e;
    }
    if (j.state == JobState::Aborted) {
        // The Aborted state does not tell who aborted; abortSent does, and decides between 130 and
        // 1.
        if (j.abortSent) {
            return ending(RunOutcome::Interrupted,
                          "Interrupted: the job was aborted after " + j.done +
                              "; the destination is brought up to date only in part");
        }
        RunEnding e = ending(RunOutcome::Aborted, "Aborted by another client after " + j.done);
        e.errors.push_back("another client aborted the job");
        return e;
    }
    // Completed.
    if (j.abortSent) {
        // The abort came too late to stop the copy, but the verification asked for was skipped, so
        // the run is not a success. Without --verify nothing was left to do, and it ends with 0.
        if (j.verify) {
            return ending(RunOutcome::Interrupted,
                          "Completed before the abort took effect; not verified, since it was interrupted");
        }
        return ending(RunOutcome::Completed, "Completed before the abort took effect");
    }
    // Must precede the dereference below. Null gives plain Completed, whatever j.verify says.
    if (j.verified == nullptr) return ending(RunOutcome::Completed, "Completed");
    const VerifyResult& v = *j.verified;
    switch (v.outcome) {
    case VerifyResult::EQUAL:
        return ending(RunOutcome::Verified, "Completed and verified: the destination equals the source");
    case VerifyResult::DIFFER: {
        RunEnding e = ending(RunOutcome::Differences, "Completed, but verification found differences");
        e.errors.push_back("verification found " + std::to_string(v.differingBlocks) +
                           " blocks that differ between the source and the destination");
        return e;
    }
    case VerifyResult::INTERRUPTED:
        return ending(RunOutcome::Interrupted, "Completed; verification interrupted");
    // Any other verification result counts as a failure of the run, though the copy itself
    // completed.
    default: {
        RunEnding e = ending(RunOutcome::Failed, "Completed; verification failed");
        e.errors.push_back("verification failed: " + v.error);
        return e;
    }
    }
}

RunEnding watchEnding(WatchEnd end, const std::string& error)
{
    switch (end) {
    case WatchEnd::Completed: return ending(RunOutcome::Completed, "Completed");
    case WatchEnd::Failed: return ending(RunOutcome::Failed, "Failed");
    case WatchEnd::Aborted: return ending(RunOutcome::Aborted, "Aborted");
    case WatchEnd::Interrupted: return ending(RunOutcome::Interrupted, "Interrupted");
    case WatchEnd::NoJob: return ending(RunOutcome::Refused, error, error);
    // Leaves the switch for the return below it, which also gives a value outside the enum an
    // ending.
    case WatchEnd::Lost: break;
    }
    return ending(RunOutcome::Lost, error, error);
}
