#include "Report.h"

#include <sstream>
#include <utility>
#include <vector>

#include "Job.h"

bool parseReport(const std::string& text, JobReport* r)
{
    struct Field {
        const char* key;
        uint64_t* value;
    };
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
    size_t seen = 0;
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
    }
    return status && seen == sizeof numbers / sizeof numbers[0];
}

std::string reportText(const JobReport& r)
{
    std::ostringstream out;
    out << "Job=" << r.job << "\nNoDigestSize=" << r.noDigestSize << "\nFailedDigestCommands=" << r.failedDigestCommands
        << "\n\nReleasedJob=" << r.releasedJob
        << "\nReleasedStatus=" << (r.releasedState == JobState::Null ? "" : jobStateName(r.releasedState))
        << "\nReleasedReadLocalSize=" << r.releasedReadLocalSize << "\nReleasedSameDataSize=" << r.releasedSameDataSize
        << "\nReleasedReadRemoteSize=" << r.releasedReadRemoteSize
        << "\nReleasedWriteLocalSize=" << r.releasedWriteLocalSize << "\nReleasedUsedSeconds=" << r.releasedUsedSeconds
        << "\nReleasedNoDigestSize=" << r.releasedNoDigestSize
        << "\nReleasedFailedDigestCommands=" << r.releasedFailedDigestCommands << "\n";
    return out.str();
}
