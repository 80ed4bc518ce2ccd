/*
 * Assembles the record of a sync run from three sources: the state its steps kept, the range it
 * was asked to sync, and the verdict on how it ended. It only copies and derives values, so it
 * changes none of them.
 */
#include "RunState.h"

RunRecord runRecord(const RunState& run, const RunRange& r, const Verdict& verdict, double endTime)
{
    RunRecord s;
    s.result = outcomeName(verdict.outcome);
    s.exitCode = verdict.exitStatus;
    s.message = verdict.message;
    // The flag tells a missing status from a default one; the same goes for the reports and the
    // verification below.
    s.haveStatus = run.last.has_value();
    if (run.last) s.status = *run.last;
    s.earlierJobs = run.earlierJobs;
    s.pastReach = run.pastReach;
    // The run's range is the whole range from where it began, whichever of
    // its parts it got to.
    s.runLength = r.range.length - run.resumedAt;
    s.pastReachBlockSize = r.pastReachBlockSize;
    s.seconds = run.seconds;
    s.endedBefore = run.endedBefore;
    s.released = run.released;
    s.verified = run.verify.has_value();
    if (run.verify) s.verify = *run.verify;
    s.haveReport = run.reports.has_value();
    if (run.reports) {
        s.noDigestSize = run.reports->noDigestSize;
        s.failedDigestCommands = run.reports->failedDigestCommands;
    }
    s.sourceOffset = r.range.sourceOffset;
    s.destOffset = r.range.destOffset;
    s.resumeFile = run.resumeFile;
    s.resumedAt = run.resumedAt;
    s.tookOver = run.tookOver;
    // Stays 0 for a run without a resume file.
    if (!run.resumeFile.empty()) s.wholeLength = r.range.length;
    s.resumeError = r.resumeError;
    s.startTime = run.startTime;
    s.endTime = endTime;
    s.waitSeconds = run.waitSeconds;
    s.passStart = run.passStart;
    s.passBeganEarlier = run.passBeganEarlier;
    return s;
}
