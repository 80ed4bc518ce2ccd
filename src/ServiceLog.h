#ifndef TVX_SERVICELOG_H
#define TVX_SERVICELOG_H

#include <string>

// The service's log as its readers may rely on it: where its lines are, how
// a job's lines begin and how a cause line reads. The service writes through
// Controller::log, logError and logCause (LogWriter.h); tvxSyncCtl reads the
// file to quote a job's cause line.

// Every line goes to two places:
//  - the log file kServiceLogPath, appended as "TEXT\n" only when the file
//    exists and is the service's own (appendToExistingFile); it is never
//    created;
//  - the journal, when the service's standard error is systemd's journal
//    stream (JOURNAL_STREAM names its "DEV:INODE"), as "<3>TEXT\n" for an
//    error and "<6>TEXT\n" for the rest; a line that the stream cannot take
//    at once is left out there, so that a journal that falls behind never
//    holds a stage or the command thread.
extern const char kServiceLogPath[];  // "/tmp/tovrex.log"

// The first line of every job, written by start: the lines of a job run from
// its "Start sync!" to the next one.
extern const char kStartSyncLine[];  // "Start sync!"

// The prefixes of cause lines, which Controller::logCause writes (its
// comment has the convention): "Job failed: CAUSE." and "Job aborted: CAUSE.".
extern const char kFailedCausePrefix[];   // "Job failed: "
extern const char kAbortedCausePrefix[];  // "Job aborted: "

// True when `line` (without its line feed) is a cause line.
bool isCauseLine(const std::string& line);

#endif
