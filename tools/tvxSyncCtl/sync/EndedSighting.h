#ifndef TVXSYNCCTL_ENDEDSIGHTING_H
#define TVXSYNCCTL_ENDEDSIGHTING_H

#include <chrono>
#include <optional>
#include <string>

#include "Report.h"
#include "StatusText.h"

// How long the service's job has been seen ended and unreleased: the same
// job (its parameters and, where the service numbers its jobs, its number)
// in the same final state since a waiting run first saw it so. The service
// keeps no end time, so the grace of an ended job (decideHeldJob) is
// counted by the run that waits, from the times it is fed. No clock, no
// I/O; plain value, one per wait.
class EndedSighting {
public:
    using Clock = std::chrono::steady_clock;

    // The job the service holds, its report (nothing when the service gives
    // none), and when they were seen: how long that job has been seen ended;
    // nothing when it has not ended (which forgets any earlier sighting).
    std::optional<std::chrono::seconds> look(const JobStatus& st, const std::optional<JobReport>& report,
                                             Clock::time_point now);

private:
    std::string key_;  // "" while no ended job is seen
    Clock::time_point since_;
};

#endif
