#include "RunMetrics.h"

#include "Metrics.h"

bool writeRunMetrics(const std::string& path, const std::string& pair, const RunRecord& s, std::string* error)
{
    PairMetrics run;
    run.pair = pair;
    run.result = s.result;
    run.exitCode = s.exitCode;
    run.start = s.startTime;
    run.end = s.endTime;
    const RunFigures f = runFigures(s);
    run.equalBytes = f.equal;
    run.copiedBytes = f.copied;
    // Apart from the bytes copied because a digest failed: copying past the
    // digests' reach is how a large disk is synced, not a fault to alert on.
    run.copiedPastDigestReachBytes = f.copiedPastReach;
    run.copiedWithoutDigestBytes = s.noDigestSize;
    run.resumeOffset = s.resumedAt;
    return writeMetrics(path, run, error);
}
