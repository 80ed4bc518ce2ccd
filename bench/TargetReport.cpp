/*
 * Turns a Markdown table of targets and lines of measured figures into a Markdown table of
 * verdicts. parseTargets and parseMeasured read the two texts independently; report then walks the
 * targets in order, has judge work out and compare each figure, and fills in the placeholders.
 * Data passes only through arguments and results, nothing is kept between calls. judge relies on
 * parseTargets having let through only four operators, and both judge and report must round alike
 * for a verdict to fit its printed figure.
 */
#include "TargetReport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace benchreport {

namespace {

std::string trim(const std::string& s)
{
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    // The carriage return is stripped at this end only, for lines that end in CR LF.
    const size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// The cells of a table line "| a | b |": {"a", "b"}.
std::vector<std::string> cells(const std::string& line)
{
    std::vector<std::string> out;
    size_t at = 1;  // past the first '|'
    for (;;) {
        const size_t bar = line.find('|', at);
        // A cell counts only once its closing bar is found, so text after the last bar is dropped,
        // and "| a | b" yields just "a".
        if (bar == std::string::npos) break;
        out.push_back(trim(line.substr(at, bar - at)));
        at = bar + 1;
    }
    return out;
}

bool number(const std::string& text, double* value)
{
    if (text.empty()) return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    *value = std::strtod(text.c_str(), &end);
    // The whole text has to be the number: "5 ms" stops at the space and is refused. *value has
    // been written even then.
    return errno == 0 && end != nullptr && *end == '\0';
}

bool measuredNumber(const std::map<std::string, std::string>& measured, const std::string& name, double* value)
{
    auto it = measured.find(name);
    return it != measured.end() && number(it->second, value);
}

// `what` with each "{NAME}" replaced by the measured word NAME ("?" when
// it was not measured).
std::string label(const std::string& what, const std::map<std::string, std::string>& measured)
{
    std::string out;
    size_t at = 0;
    for (;;) {
        const size_t open = what.find('{', at);
        // With no opening brace left, close becomes npos too, so one test ends the loop for both
        // cases; an unclosed "{" stays in the text as written.
        const size_t close = open == std::string::npos ? open : what.find('}', open);
        if (close == std::string::npos) break;
        out += what.substr(at, open - at);
        auto it = measured.find(what.substr(open + 1, close - open - 1));
        out += it != measured.end() ? it->second : "?";
        // Scanning resumes in `what` behind the brace, so braces inside an inserted word are not
        // expanded again.
        at = close + 1;
    }
    return out + what.substr(at);
}

// A ratio to 2 decimals, a value to 3.
std::string format(double v, bool ratio)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", ratio ? 2 : 3, v);
    return buf;
}

}  // namespace

bool parseTargets(const std::string& table, std::vector<Target>* targets, std::string* error)
{
    targets->clear();
    std::istringstream in(table);
    std::string line;
    // n counts skipped lines too, so the number in an error message is the line's place in the
    // text, from 1.
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.empty() || line[0] != '|') continue;
        const std::vector<std::string> c = cells(line);
        if (!c.empty() && (c[0] == "value" || c[0].find_first_not_of("-: ") == std::string::npos)) continue;
        auto fail = [&](const std::string& why) {
            *error = "line " + std::to_string(n) + ": " + why;
            return false;
        };
        if (c.size() != 6) return fail("a target has 6 cells, this line " + std::to_string(c.size()));
        Target t;
        t.value = c[0];
        // "-" becomes "", which judge and report test to tell a plain value from a ratio.
        t.of = c[1] == "-" ? "" : c[1];
        t.threshold = 0;
        t.target = c[2];
        t.what = c[3];
        t.why = c[4];
        t.unit = c[5];
        if (t.value.empty() || c[1].empty()) return fail("no value or no divisor ('-' for none)");
        // For "-" op stays empty, which judge takes as nothing to compare with.
        if (c[2] != "-") {
            // "<= 0.30" splits into "<=" and 0.30. The space is required: "<=0.30" is refused.
            const size_t space = c[2].find(' ');
            t.op = c[2].substr(0, space);
            if (space == std::string::npos || (t.op != "<=" && t.op != "<" && t.op != ">=" && t.op != ">") ||
                !number(trim(c[2].substr(space + 1)), &t.threshold))
                return fail("the target is '<= X', '< X', '>= X', '> X' or '-', not '" + c[2] + "'");
        }
        if (t.what.empty() || t.why.empty()) return fail("a target has a label and a reason");
        targets->push_back(t);
    }
    if (targets->empty()) {
        *error = "no target in the table";
        return false;
    }
    return true;
}

std::map<std::string, std::string> parseMeasured(const std::string& text)
{
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, value, extra;
        if (words >> name >> value && !(words >> extra)) out[name] = value;
    }
    return out;
}

Verdict judge(const Target& target, const std::map<std::string, std::string>& measured)
{
    Verdict v{false, 0, false, false};
    // A divisor of 1 lets the division below serve plain values as well.
    double value = 0, of = 1;
    if (!measuredNumber(measured, target.value, &value)) return v;
    if (!target.of.empty() && (!measuredNumber(measured, target.of, &of) || of == 0)) return v;
    v.measured = true;
    v.figure = value / of;
    if (target.op.empty()) return v;
    v.judged = true;
    // The figure as it is printed is the one judged: 0.304 printed 0.30
    // against "<= 0.30" is met, as the reader of the table sees it.
    double shown = 0;
    // Threshold and shown are both parsed from decimal text, so equal figures compare equal. A
    // ratio of 0.298 is shown as 0.30 and so misses "< 0.30".
    number(format(v.figure, !target.of.empty()), &shown);
    if (target.op == "<=") v.met = shown <= target.threshold;
    else if (target.op == "<") v.met = shown < target.threshold;
    else if (target.op == ">=") v.met = shown >= target.threshold;
    else v.met = shown > target.threshold;
    return v;
}

std::string report(const std::vector<Target>& targets, const std::map<std::string, std::string>& measured)
{
    std::string out = "| target | measured | unit | threshold | verdict | why |\n|---|---|---|---|---|---|\n";
    for (const Target& t : targets) {
        const Verdict v = judge(t, measured);
        // The ratio flag must be the same as in judge, or the row could show a figure other than
        // the one judged.
        const std::string figure = !v.measured ? "-" : format(v.figure, !t.of.empty());
        const std::string threshold = t.op.empty() ? "-" : t.target;
        const std::string verdict = !v.measured ? "not measured" : !v.judged ? "" : v.met ? "met" : "NOT met";
        out += "| " + label(t.what, measured) + " | " + figure + " | " + t.unit + " | " + threshold + " | " + verdict +
               " | " + label(t.why, measured) + " |\n";
    }
    return out;
}

}  // namespace benchreport
