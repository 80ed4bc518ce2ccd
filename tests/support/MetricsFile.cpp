/*
 * Hands a metrics file to short Python scripts that parse it with the Prometheus client library,
 * and returns what they print. Both parsedMetrics and alertRulesTest go through runPython, which
 * turns a script's failure into an empty string. alertRulesTest then appends the expected alerts
 * to the YAML that its script began.
 */
#include "support/MetricsFile.h"

#include <cstdio>

#include "support/Harness.h"

namespace tvxtest {

namespace {

// Runs the Python `script` with the arguments `args` (quoted already); its
// standard output, "" when it failed.
std::string runPython(const std::string& script, const std::string& args)
{
    TempDir dir;
    writeFile(dir.file("script.py"), script);
    std::string out;
    // A script may print part of its output before it fails, so a non-zero exit discards all of
    // it. The shell splits args, hence the single quotes callers put around paths, which must hold
    // none themselves.
    if (shell("/usr/bin/python3 '" + dir.file("script.py") + "' " + args + " 2>/dev/null", &out) != 0) return "";
    return out;
}

}  // namespace

bool haveMetricsParser()
{
    return shell("/usr/bin/python3 -c 'import prometheus_client.parser' >/dev/null 2>&1") == 0;
}

std::string parsedMetrics(const std::string& path)
{
    // Labels are sorted so that a key does not depend on their order in the file: x with b=2 and
    // a=1 becomes "x{a=1,b=2}", and without labels "x{}".
    return runPython("import json, sys\n"
                     "from prometheus_client.parser import text_string_to_metric_families\n"
                     "out = {}\n"
                     "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
                     "    for s in f.samples:\n"
                     "        labels = ','.join('%s=%s' % kv for kv in sorted(s.labels.items()))\n"
                     "        out['%s{%s}' % (s.name, labels)] = s.value\n"
                     "print(json.dumps(out))\n",
                     "'" + path + "'");
}

std::string alertRulesTest(const std::string& path, const std::vector<std::string>& firing, double epoch)
{
    char shift[64];
    std::snprintf(shift, sizeof shift, "%.3f", epoch);
    // With epoch 400 a time stamp of 1000 is written as '600.0x10', the value and ten repeats of
    // it; a 0 stays 0.
    std::string test = runPython("import json, sys\n"
                                 "from prometheus_client.parser import text_string_to_metric_families\n"
                                 "rules, metrics, epoch = sys.argv[1], sys.argv[2], float(sys.argv[3])\n"
                                 "print('rule_files: [%s]' % json.dumps(rules))\n"
                                 "print('evaluation_interval: 1m')\n"
                                 "print('tests:\\n  - interval: 1m\\n    input_series:')\n"
                                 "for f in text_string_to_metric_families(open(metrics).read()):\n"
                                 "    for s in f.samples:\n"
                                 "        labels = ','.join('%s=%s' % (k, json.dumps(v)) for k, v in sorted(s.labels.items()))\n"
                                 "        value = s.value\n"
                                 "        if s.name.endswith('_timestamp_seconds') and value != 0: value -= epoch\n"
                                 "        print('      - series: %s' % json.dumps('%s{%s}' % (s.name, labels)))\n"
                                 "        print(\"        values: '%rx10'\" % value)\n",
                                 "'" + std::string(TVX_SOURCE_DIR) + "/monitoring/tvxsync.rules.yml' '" + path + "' " +
                                     shift);
    if (test.empty()) return "";
    // The indentation continues the one tests entry the script opened, beside its input_series
    // key.
    test +=
        "    promql_expr_test:\n"
        "      - expr: ALERTS\n"
        "        eval_time: 5m\n"
        "        exp_samples:";
    // An empty list still tests something: that no ALERTS sample exists at all.
    if (firing.empty()) return test + " []\n";
    test += "\n";
    for (const std::string& alert : firing) test += "          - labels: 'ALERTS{" + alert + "}'\n            value: 1\n";
    return test;
}

}  // namespace tvxtest
