/*
 * Turns successive looks at an ended job into an age, by comparing a text key with the previous
 * look's.
 */
#include "EndedSighting.h"

#include "Job.h"

std::optional<std::chrono::seconds> EndedSighting::look(const JobStatus& st, const std::optional<JobReport>& report,
                                                        Clock::time_point now)
{
    if (!isFinal(st.state)) {
        key_.clear();
        return std::nullopt;
    }
    const std::string key = jobIdentity(st) + jobStateName(st.state) + "\n" +
                            (report ? std::to_string(report->job) : std::string("-"));
    // A first or changed sighting restarts the count, so that look returns 0 s.
    if (key != key_) {
        key_ = key;
        since_ = now;
    }
    return std::chrono::duration_cast<std::chrono::seconds>(now - since_);
}
