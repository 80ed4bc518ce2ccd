#ifndef TVX_TARGETREPORT_H
#define TVX_TARGETREPORT_H

// The benchmark's targets as data: a table of what each target compares,
// its threshold and its reason (bench/targets.md), judged against the
// figures a run measured (scripts/bench.sh writes them) by
// `tvx_benchctl report`. Pure: text in, text out.
//
// The table is the Markdown table of the targets file: every line that
// starts with '|' and is neither its header (first cell "value") nor its
// rule is a target of six cells:
//   | value | of | target | what | why | unit |
// value  a measured name (e.g. "svc-same.time")
// of     another measured name, the value is then the ratio value / of;
//        "-" for the value itself
// target "<= X", "< X", ">= X" or "> X"; "-" for a figure with no target
// what   the row's label; "{NAME}" in it is the measured word NAME
//        (e.g. "{fs}", the real file system's type)
// why    the reason for the threshold (placeholders as in `what`)
// unit   what the value is in ("x" for a ratio)
//
// The measured figures are lines "NAME VALUE" (VALUE a number, or a word for
// a label's placeholder). Several lines of one name: the last counts.

#include <map>
#include <string>
#include <vector>

namespace benchreport {

struct Target {
    std::string value, of;  // of: "" for the value itself
    std::string op;         // "<=", "<", ">=", ">", or "" (no target)
    double threshold;
    std::string target;     // the target cell as written ("<= 0.30")
    std::string what, why, unit;
};

// The targets of `table`; false with a message naming the line when a
// target line is not one of six cells, its target cell is malformed, or a
// target has no reason.
bool parseTargets(const std::string& table, std::vector<Target>* targets, std::string* error);

// NAME -> VALUE of the measured lines; lines that are not two words are
// skipped.
std::map<std::string, std::string> parseMeasured(const std::string& text);

struct Verdict {
    bool measured;  // every name the target needs was measured (a number; a ratio's divisor not 0)
    double figure;  // the value, or the ratio
    bool judged;    // measured and the target has a threshold
    bool met;       // judged and the figure is within it
};

Verdict judge(const Target& target, const std::map<std::string, std::string>& measured);

// The table of every target with its figure and verdict ("met", "NOT met",
// "not measured", or nothing for a figure without a target), one Markdown
// row a target, in the table's order.
std::string report(const std::vector<Target>& targets, const std::map<std::string, std::string>& measured);

}  // namespace benchreport

#endif
