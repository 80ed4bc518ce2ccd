#ifndef TVXSYNCCTL_RUNMETRICS_H
#define TVXSYNCCTL_RUNMETRICS_H

#include <string>

#include "RunRecord.h"

// --metrics-file PATH: the sync run as a monitoring system reads it, the
// pair `pair`'s lines of the metrics file (Metrics.h) made from the run's
// record. False with *error when the file was not written.
bool writeRunMetrics(const std::string& path, const std::string& pair, const RunRecord& record, std::string* error);

#endif
