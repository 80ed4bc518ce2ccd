// The benchmark's targets as data (bench/TargetReport): the verdict of each
// kind of target over measured figures, the table's malformed lines named,
// and the shipped table (bench/targets.md) parsed, with every figure it
// names one that scripts/bench.sh writes.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "TargetReport.h"
#include "support/Harness.h"

using namespace benchreport;

namespace {

const char kHeader[] = "| value | of | target | what | why | unit |\n|---|---|---|---|---|---|\n";

// Puts one row through the real parser. A row that does not parse records a failure and gives a
// default Target, so the caller goes on to its next case instead of indexing an empty vector.
Target one(const std::string& row)
{
    std::vector<Target> targets;
    std::string error;
    EXPECT_TRUE(parseTargets(kHeader + row + "\n", &targets, &error)) << error;
    return targets.empty() ? Target{} : targets[0];
}

TEST(BenchReport, VerdictOfEveryKindOfTarget)
{
    // zero.time is there to be a divisor of 0 and word to be a value that is no number; both must
    // end as not measured instead of giving a figure.
    const std::map<std::string, std::string> measured = parseMeasured(
        "a.time 0.304\nb.time 1\nzero.time 0\np99 2\nword ext4\nignored line with words\n");
    struct Case {
        const char* row;
        // The flags build on each other in these cases: what is not measured is not judged, and
        // what is not judged is not met.
        bool measured, judged, met;
        // The quotient before rounding: the first case expects 0.304 although it is judged as
        // 0.30, and 1 / 0.304 is about 3.289, shown as 3.29, which is below 3.3 but above 3.28.
        double figure;
    } cases[] = {
        // Judged as printed: 0.304 / 1 shows 0.30.
        {"| a.time | b.time | <= 0.30 | r | why | x |", true, true, true, 0.304},
        {"| a.time | b.time | < 0.30 | r | why | x |", true, true, false, 0.304},
        {"| b.time | a.time | >= 3.3 | r | why | x |", true, true, false, 1 / 0.304},
        {"| b.time | a.time | > 3.28 | r | why | x |", true, true, true, 1 / 0.304},
        // A value of its own, to 3 decimals.
        {"| p99 | - | < 2 | r | why | ms |", true, true, false, 2},
        {"| a.time | - | <= 0.304 | r | why | s |", true, true, true, 0.304},
        // A figure with no target, and what cannot be measured.
        {"| a.time | b.time | - | r | why | x |", true, false, false, 0.304},
        {"| missing.time | b.time | <= 1 | r | why | x |", false, false, false, 0},
        {"| a.time | missing.time | <= 1 | r | why | x |", false, false, false, 0},
        {"| a.time | zero.time | <= 1 | r | why | x |", false, false, false, 0},
        {"| word | - | <= 1 | r | why | x |", false, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        const Verdict v = judge(one(c.row), measured);
        EXPECT_EQ(v.measured, c.measured);
        EXPECT_EQ(v.judged, c.judged);
        EXPECT_EQ(v.met, c.met);
        // The figure of an unmeasured verdict is left open; the 0 in those cases is only a filler.
        if (c.measured) {
            EXPECT_NEAR(v.figure, c.figure, 1e-9);
        }
    }
}

TEST(BenchReport, ReportShowsEveryTargetWithItsVerdictAndLabel)
{
    std::vector<Target> targets;
    std::string error;
    ASSERT_TRUE(parseTargets(std::string(kHeader) + "| a | b | <= 1 | {fs} cold: a / b | since | x |\n"
                                                    "| a | - | > 5 | a alone | because | s |\n"
                                                    "| c | b | - | {nothing} c | a figure | x |\n",
                             &targets, &error))
        << error;
    // The ratio 1.5 / 2 is printed with two decimals and the lone value with three. {fs} in a
    // label takes the measured ext4, while {nothing}, which has no measurement, becomes a question
    // mark. The last row has neither a figure for c nor a threshold, and reads as not measured.
    EXPECT_EQ(report(targets, parseMeasured("a 1.5\nb 2\nfs ext4\n")),
              "| target | measured | unit | threshold | verdict | why |\n|---|---|---|---|---|---|\n"
              "| ext4 cold: a / b | 0.75 | x | <= 1 | met | since |\n"
              "| a alone | 1.500 | s | > 5 | NOT met | because |\n"
              "| ? c | - | x | - | not measured | a figure |\n");
}

TEST(BenchReport, MalformedTargetLinesAreNamed)
{
    struct Case {
        const char* row;
        const char* error;
    } cases[] = {
        {"| a | b | <= 1 | r | why |", "line 3: a target has 6 cells, this line 5"},
        {"| a | b | =< 1 | r | why | x |", "line 3: the target is '<= X', '< X', '>= X', '> X' or '-', not '=< 1'"},
        {"| a | b | <= one | r | why | x |", "line 3: the target is '<= X', '< X', '>= X', '> X' or '-', not '<= one'"},
        {"| a | b | <= 1 | r |  | x |", "line 3: a target has a label and a reason"},
        {"| a |  | <= 1 | r | why | x |", "line 3: no value or no divisor ('-' for none)"},
    };
    for (const Case& c : cases) {
        std::vector<Target> targets;
        std::string error;
        EXPECT_FALSE(parseTargets(kHeader + std::string(c.row) + "\n", &targets, &error)) << c.row;
        // The whole message is compared, so a change to the parser's wording has to be made here
        // too.
        EXPECT_EQ(error, c.error);
    }
    std::vector<Target> targets;
    std::string error;
    // Text without a single target row is an error of its own, with no line number, and not a
    // successful parse of an empty list.
    EXPECT_FALSE(parseTargets("no table here\n", &targets, &error));
    EXPECT_EQ(error, "no target in the table");
}

// A name in the table that the script never writes would show "not
// measured" in every run.
TEST(BenchReport, ShippedTableNamesOnlyFiguresTheBenchWrites)
{
    const std::string script = tvxtest::readFile(std::string(TVX_SOURCE_DIR) + "/scripts/bench.sh");
    std::vector<Target> targets;
    std::string error;
    ASSERT_TRUE(parseTargets(tvxtest::readFile(std::string(TVX_SOURCE_DIR) + "/bench/targets.md"), &targets, &error))
        << error;
    const std::regex contenderFigure("([a-z0-9-]+)\\.(time|cpu|emu)");
    // A set, so a figure that several rows share is checked once.
    std::set<std::string> names;
    for (const Target& t : targets) {
        names.insert(t.value);
        // An empty string could not pass as a name below, since contenderFigure needs at least one
        // character before the dot.
        if (!t.of.empty()) names.insert(t.of);
    }
    for (const std::string& name : names) {
        // The space after the name keeps it from matching as the mere beginning of a longer one:
        // p9 is not found in "figure p99 ".
        if (tvxtest::contains(script, "figure " + name + " ")) continue;
        // Else a contender's: one of the script's `contender` cases.
        std::smatch m;
        // Stops the test at the first bad name, because the next check reads the contender from
        // m[1], which only a match fills.
        ASSERT_TRUE(std::regex_match(name, m, contenderFigure)) << name << " is no figure of scripts/bench.sh";
        // Looks for the contender as a shell case label, alone as in "a)" or among alternatives as
        // in "a|b)". The characters on both sides keep a part of a longer label from counting, and
        // the name needs no escaping, as it holds only lower-case letters, digits and hyphens.
        EXPECT_TRUE(std::regex_search(script, std::regex("(^|[ |])" + m[1].str() + "(\\)|\\|)")))
            << name << " is no contender of scripts/bench.sh";
    }
}

}  // namespace
