#ifndef TVXSYNCCTL_REPORT_H
#define TVXSYNCCTL_REPORT_H

#include <cstdint>
#include <string>

#include "JobState.h"

// The service's reply to `report`: the figures the status text does not
// carry, and how the last released job ended ("Key=value" lines; the
// service's Controller::report describes them). Plain value.
struct JobReport {
    uint64_t job = 0;  // the job held, 0 when Free
    uint64_t noDigestSize = 0;
    uint64_t failedDigestCommands = 0;
    uint64_t releasedJob = 0;  // the last job released, 0 before the first
    JobState releasedState = JobState::Null;  // Null before the first release
    uint64_t releasedReadLocalSize = 0;
    uint64_t releasedSameDataSize = 0;
    uint64_t releasedReadRemoteSize = 0;
    uint64_t releasedWriteLocalSize = 0;
    uint64_t releasedUsedSeconds = 0;
    uint64_t releasedNoDigestSize = 0;
    uint64_t releasedFailedDigestCommands = 0;
    // When the job held and the last job released started and ended, in
    // milliseconds of Unix time; 0 for not yet (not started, still running)
    // and from a service whose report has no times (hasTimes false).
    bool hasTimes = false;
    uint64_t startTime = 0;
    uint64_t endTime = 0;
    uint64_t releasedStartTime = 0;
    uint64_t releasedEndTime = 0;
};

// Parses a reply to `report`. False when it is not one: a service that does
// not know the command answers "Help message". The times are optional (an
// older service's report has none), but all four or none.
bool parseReport(const std::string& text, JobReport* report);

// A time of the report, "0" or Unix time in seconds with up to three
// decimals ("1767430000.25"), into milliseconds; false when it is neither.
bool parseReportTime(const std::string& text, uint64_t* millis);

#endif
