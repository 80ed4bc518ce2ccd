/*
 * Turns the service's "Key=value" report into a JobReport, and its decimal times into
 * milliseconds. Lines are matched against tables of keys in any order, unknown ones are passed
 * over, and counters decide at the end whether the reply was a report. Values go into the result
 * as they are met, so it may be partly filled when parsing fails.
 */
#include "Report.h"

#include <sstream>
#include <utility>
#include <vector>

#include "Job.h"

bool parseReportTime(const std::string& text, uint64_t* millis)
{
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    uint64_t seconds = 0;
    // The digits are checked first, so that parseSize sees nothing but a plain decimal number.
    if (whole.empty() || whole.find_first_not_of("0123456789") != std::string::npos || !parseSize(whole, &seconds) ||
        seconds > UINT64_MAX / 1000) {
        return false;
    }
    if (point != std::string::npos &&
        (fraction.empty() || fraction.size() > 3 || fraction.find_first_not_of("0123456789") != std::string::npos)) {
        return false;
    }
    uint64_t ms = 0;
    // Missing decimals count as zeros: ".25" runs through 2 and 25 to 250, and "1.5" comes out as
    // 1500.
    for (size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < fraction.size() ? static_cast<uint64_t>(fraction[i] - '0') : 0);
    *millis = seconds * 1000 + ms;
    return true;
}

bool parseReport(const std::string& text, JobReport* r)
{
    struct Field {
        const char* key;
        uint64_t* value;
    };
    // Each entry points into *r, and the table's size is also the count required at the end, so a
    // key added here becomes mandatory.
    const Field numbers[] = {
        {"Job", &r->job},
        {"NoDigestSize", &r->noDigestSize},
        {"FailedDigestCommands", &r->failedDigestCommands},
        {"ReleasedJob", &r->releasedJob},
        {"ReleasedReadLocalSize", &r->releasedReadLocalSize},
        {"ReleasedSameDataSize", &r->releasedSameDataSize},
        {"ReleasedReadRemoteSize", &r->releasedReadRemoteSize},
        {"ReleasedWriteLocalSize", &r->releasedWriteLocalSize},
        {"ReleasedUsedSeconds", &r->releasedUsedSeconds},
        {"ReleasedNoDigestSize", &r->releasedNoDigestSize},
        {"ReleasedFailedDigestCommands", &r->releasedFailedDigestCommands},
    };
    const Field times[] = {
        {"StartTime", &r->startTime},
        {"EndTime", &r->endTime},
        {"ReleasedStartTime", &r->releasedStartTime},
        {"ReleasedEndTime", &r->releasedEndTime},
    };
    size_t seen = 0, timesSeen = 0;
    bool status = false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "ReleasedStatus") {
            // Empty until a job has been released.
            if (!value.empty() && !parseJobState(value, &r->releasedState)) return false;
            status = true;
            continue;
        }
        for (const Field& f : numbers) {
            if (key != f.key) continue;
            if (!parseSize(value, f.value)) return false;
            ++seen;
        }
        for (const Field& f : times) {
            if (key != f.key) continue;
            if (!parseReportTime(value, f.value)) return false;
            ++timesSeen;
        }
    }
    const size_t allTimes = sizeof times / sizeof times[0];
    // Some but not all of the four times make the reply invalid; none at all only leaves hasTimes
    // false.
    if (timesSeen != 0 && timesSeen != allTimes) return false;
    r->hasTimes = timesSeen == allTimes;
    // "Help message" has no '=', so it reaches this point with nothing seen and is turned down.
    return status && seen == sizeof numbers / sizeof numbers[0];
}
