#ifndef TVXTEST_METRICSFILE_H
#define TVXTEST_METRICSFILE_H

// The metrics file of `sync --metrics-file` as a monitoring system reads it:
// through the Prometheus client library's own parser, and as promtool's
// input series for the shipped alert rules.

#include <string>
#include <vector>

namespace tvxtest {

// Whether python3 and its Prometheus client library (python3-prometheus-client) are here.
bool haveMetricsParser();

// The samples of a Prometheus text file as one JSON object
// {"name{label=value,...}": value}, read by the Prometheus client library's
// own parser, which refuses a file that is not in the format. "" when it
// refused it.
std::string parsedMetrics(const std::string& path);

// A `promtool test rules` file: the shipped alert rules, every sample of
// the metrics file `path` as an input series that holds its value for ten
// minutes, one minute apart, and the test that after five minutes exactly
// the alerts `firing` fire (each the labels of one ALERTS sample, as
// `alertname="...",alertstate="firing",...`). "" when the file could not be
// read. promtool's time 0 is the Unix epoch; with `epoch` (Unix seconds) it
// stands for that moment instead: every time stamp of the file other than
// 0 is taken as that much earlier, so that the test evaluates the rules at
// `epoch` + 5 minutes.
std::string alertRulesTest(const std::string& path, const std::vector<std::string>& firing, double epoch = 0);

}  // namespace tvxtest

#endif
