#ifndef TVX_JOBSTATE_H
#define TVX_JOBSTATE_H

#include <string>

// The states of the service's job as its status text names them
// ("Status=Running"), in the order of Controller::State (STATE_NULL = 0 to
// STATE_ABORTED = 7): one table of names for the service, which writes them,
// and tvxSyncCtl, which reads them back.
enum class JobState { Null, Free, Ready, Running, Paused, Completed, Failed, Aborted };

constexpr int kJobStateCount = 8;
extern const char* const kJobStateNames[kJobStateCount];  // "Null", "Free", ..., "Aborted"

// The name of `state` in the status text.
const char* jobStateName(JobState state);

// The state named `name`; false when it names none (names are case-sensitive).
bool parseJobState(const std::string& name, JobState* state);

// Completed, Failed or Aborted: the job has ended and only release is left.
bool isFinal(JobState state);

#endif
