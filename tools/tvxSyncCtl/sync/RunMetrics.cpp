#include "RunMetrics.h"

#include "Metrics.h"

bool writeRunMetrics(const std::string& path, const std::string& pair, uint64_t staleAfterSeconds, const RunRecord& s,
                     std::string* error)
{
    PairMetrics run;
    run.pair = pair;
    run.result = s.result;
    run.exitCode = s.exitCode;
    run.start = s.startTime;
    run.end = s.endTime;
    run.waitSeconds = s.waitSeconds;
    run.passStart = s.passStart;
    run.staleAfterSeconds = staleAfterSeconds;
    const RunFigures f = runFigures(s);
    run.equalBytes = f.equal;
    run.copiedBytes = f.copied;
    // Apart from the bytes copied because a digest failed: copying past the
    // digests' reach is how a large disk is synced, not a fault to alert on.
    run.copiedPastDigestReachBytes = f.copiedPastReach;
    run.copiedWithoutDigestBytes = s.noDigestSize;
    run.resumeOffset = s.resumedAt;
    run.doneBytes = f.done;
    return writeMetrics(path, run, error);
}
