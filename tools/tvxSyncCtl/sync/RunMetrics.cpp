#include "RunMetrics.h"

#include "Metrics.h"

bool writeRunMetrics(const std::string& path, const std::string& pair, const Summary& s, std::string* error)
{
    RunRecord run;
    run.pair = pair;
    run.result = s.result;
    run.exitCode = s.exitCode;
    run.start = s.startTime;
    run.end = s.endTime;
    if (s.haveStatus) {
        run.equalBytes = s.status.sameDataSize;
        run.copiedBytes = s.status.writeLocalSize;
    }
    run.copiedWithoutDigestBytes = s.noDigestSize;
    run.resumeOffset = s.resumedAt;
    return writeMetrics(path, run, error);
}
