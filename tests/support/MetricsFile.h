#ifndef TVXTEST_METRICSFILE_H
#define TVXTEST_METRICSFILE_H

// The metrics file of `sync --metrics-file` as a monitoring system reads it:
// through the Prometheus client library's own parser, and as promtool's
// input series for the shipped alert rules.

#include <string>

namespace tvxtest {

// Whether python3 and its Prometheus client library (python3-prometheus-client) are here.
bool haveMetricsParser();

// The samples of a Prometheus text file as one JSON object
// {"name{label=value,...}": value}, read by the Prometheus client library's
// own parser, which refuses a file that is not in the format. "" when it
// refused it.
std::string parsedMetrics(const std::string& path);

// The start of a `promtool test rules` file: the shipped alert rules, and
// every sample of the metrics file `path` as an input series that holds its
// value for ten minutes, one minute apart; a test of its own follows
// (`    promql_expr_test:` ...). "" when the file could not be read.
std::string alertTestSeries(const std::string& path);

}  // namespace tvxtest

#endif
