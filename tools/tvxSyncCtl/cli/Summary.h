#ifndef TVXSYNCCTL_SUMMARY_H
#define TVXSYNCCTL_SUMMARY_H

#include "RunRecord.h"

// What `sync` and `watch` report at their end, as text or as one JSON
// object: the run's record (RunRecord.h) printed.

// The version of the --json summary's format ("format_version"): raised when
// a field changes its meaning or goes, not when one is added.
// 2: `result` is the run's outcome word (verified, differences, lost,
// checkpoint_not_kept, ...); in 1 it was the job's end, "completed" for a
// run whose job completed whatever came after, and "error" for a lost one.
const int kSummaryFormatVersion = 2;

// Writes the summary of `record` to standard output (JSON or text).
void printSummary(const RunRecord& record, bool json);

#endif
