#ifndef TVXSYNCCTL_RUNEND_H
#define TVXSYNCCTL_RUNEND_H

#include <string>
#include <vector>

#include "JobState.h"
#include "Verify.h"

// How a run of `sync` or `watch` ends. Every ending is one outcome, and the
// outcome alone gives the exit status and the result word of the summary
// (--json's `result`) and of the metrics (the `result` label): the table
// below is the README's ("Exit status of `sync`", and of `watch` for the
// outcomes a watch can have), and a test holds the two together. A
// monitoring system tells every outcome apart by its word.
//
//   outcome              exit  when
//   completed             0    the job completed (no --verify)
//   verified              0    completed, and --verify found the disks equal
//   differences           3    completed, and --verify found differences
//   failed                1    the job failed, or its verification could not be done
//   aborted               1    another client aborted the job
//   interrupted         130    SIGINT or SIGTERM, before the job or its verification ended
//   refused               2    refused before any job: by the client's checks or the service
//   lost                  1    the service or the job was lost: no answer, another client
//                              released it, or it could not be started or released
//   checkpoint_not_kept   1    it completed, but the resume file or the metrics file could
//                              not be written
enum class RunOutcome { Completed, Verified, Differences, Failed, Aborted, Interrupted, Refused, Lost, CheckpointNotKept };

constexpr RunOutcome kRunOutcomes[] = {RunOutcome::Completed,   RunOutcome::Verified, RunOutcome::Differences,
                                       RunOutcome::Failed,      RunOutcome::Aborted,  RunOutcome::Interrupted,
                                       RunOutcome::Refused,     RunOutcome::Lost,     RunOutcome::CheckpointNotKept};

// The outcome's word: "completed", ..., "checkpoint_not_kept".
const char* outcomeName(RunOutcome outcome);
int exitStatusOf(RunOutcome outcome);

// What a run's end is made of: what became of it, said by the step of the
// run that saw it end, and what became of what the run keeps beside the job.
struct RunEnding {
    RunOutcome outcome = RunOutcome::Lost;
    std::string message;              // the summary's first line
    std::vector<std::string> errors;  // lines for standard error, in order
    bool releaseFailed = false;       // the job that ended was not released
    std::string resumeFile;           // --resume FILE: "" none
    std::string checkpointError;      // why FILE does not hold the run's last point; "" when it does
    std::string metricsError;         // why the metrics file was not written; "" when it was
};

// An ending with its outcome and message, and `error` (unless "") as its
// one line for standard error.
RunEnding ending(RunOutcome outcome, const std::string& message, const std::string& error = "");

// The end as the run reports it.
struct RunEnd {
    RunOutcome outcome = RunOutcome::Lost;
    int exitStatus = 1;
    std::string message;
    std::vector<std::string> errors;
};

// A success that the run could not make good on becomes a failure: a job
// not released is lost; a resume file or a metrics file not written is a
// checkpoint not kept (a refusal says so itself, and stays a refusal). The
// message then says what was not kept.
RunEnd endOfRun(const RunEnding& ending);

// How the job's final state becomes the run's ending: whether this run
// aborted it (an interrupt), and, for a Completed job under --verify that
// was not interrupted, what the verification found. `done` is "X of Y" of
// the job's range; `logged` the service's cause line for a failed job ("":
// none, and `logPath` is named instead).
struct JobEnd {
    JobState state = JobState::Failed;
    bool abortSent = false;
    bool verify = false;
    const VerifyResult* verified = nullptr;  // the verification's result; null when none ran
    std::string done;
    std::string logged;
    std::string logPath;
};

// Whether a job that ended `state` is verified: only a Completed one, under
// --verify, that this run did not abort.
bool verifies(JobState state, bool abortSent, bool verify);

RunEnding jobEnding(const JobEnd& end);

// What `watch` saw at its end. It only looks at a job (it sends nothing but
// status and report): it ends on the job's final state, when the service or
// the job is lost to it, when there is no job to watch, or on an interrupt
// (which leaves the job running).
enum class WatchEnd { Completed, Failed, Aborted, Lost, NoJob, Interrupted };

constexpr WatchEnd kWatchEnds[] = {WatchEnd::Completed, WatchEnd::Failed, WatchEnd::Aborted,
                                   WatchEnd::Lost,      WatchEnd::NoJob,  WatchEnd::Interrupted};

// The ending of a watch: Completed, Failed, Aborted and Interrupted have
// their words as the message; Lost and NoJob have `error` as both the
// message and the one line for standard error.
RunEnding watchEnding(WatchEnd end, const std::string& error = "");

#endif
