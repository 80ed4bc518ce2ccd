#ifndef TVXSYNCCTL_JOBLOG_H
#define TVXSYNCCTL_JOBLOG_H

#include <sys/types.h>

#include <cstdint>
#include <string>

// The lines that one job left in the service's log file (ServiceLog.h): the
// client notes where the log ends right before it sends start; the job's
// lines are the ones appended after that point, from the job's own
// "Start sync!" up to the next "Start sync!", which begins another job. The
// cause lines among them ("Job failed: ..." and "Job aborted: ...",
// Controller::logCause) say why the job ended so.

// Where the log ended: the file it was and its size then.
struct LogMark {
    bool existed = false;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t size = 0;
};

// The mark for a job about to be started.
LogMark markJobLog();

// The last cause line of the job started after `mark`, without its line
// feed; "" when the job left none or the log cannot be read. A log that was
// created, replaced or cut shorter since the mark is read from its start.
std::string lastCauseLine(const LogMark& mark);

#endif
