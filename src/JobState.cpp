/*
 * Turns job states into names and back through one table indexed by the enumerator's value, so the
 * table and JobState must keep the same order.
 */
#include "JobState.h"

const char* const kJobStateNames[kJobStateCount] = {"Null",    "Free",      "Ready",  "Running",
                                                    "Paused",  "Completed", "Failed", "Aborted"};

const char* jobStateName(JobState state)
{
    return kJobStateNames[static_cast<int>(state)];
}

bool parseJobState(const std::string& name, JobState* state)
{
    for (int i = 0; i < kJobStateCount; ++i) {
        // An exact match: "Running" gives i = 3, JobState::Running.
        if (name == kJobStateNames[i]) {
            *state = static_cast<JobState>(i);
            return true;
        }
    }
    // *state is left untouched here, as for "running".
    return false;
}

bool isFinal(JobState state)
{
    return state == JobState::Completed || state == JobState::Failed || state == JobState::Aborted;
}
