#include "JobTime.h"

#include <algorithm>

JobTime jobTime(const JobClock& c)
{
    JobTime t;
    // The end: the service's, else when this run saw it end, which it knows
    // only of a job it saw running.
    const double end = c.reportEnd > 0 ? c.reportEnd : c.seenRunning ? c.finalSeen : 0;
    if (c.reportStart > 0 && end > 0) {
        t.seconds = std::max(0.0, end - c.reportStart);
    } else if (!c.seenRunning) {
        t.endedBefore = c.firstSeen;
    }
    return t;
}
