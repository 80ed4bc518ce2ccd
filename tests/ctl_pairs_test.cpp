// tvxSyncCtl pairs: every configured pair at a glance, from what its runs
// left (its resume file, its lines in the metrics file); and the family of
// configured pairs it writes, so that an alert sees a pair that never ran.
// The emulated client, service and storage server, as a user runs them.
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "Pairs.h"
#include "support/Client.h"
#include "support/Devices.h"
#include "support/Harness.h"
#include "support/Launchers.h"
#include "support/MetricsFile.h"
#include "support/Paths.h"
#include "support/Processes.h"

using namespace tvxtest;

namespace {

const size_t kMiB = 1 << 20;

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class PairsTest : public testing::Test {
protected:
    void SetUp() override
    {
        TVX_REQUIRE_PRIVATE_TMP();
        TVX_REQUIRE(haveJq(), "jq");
        removePath(kControlSocket);
    }

    void makePair(const std::string& name)
    {
        const std::string src = randomBytes(kMiB, static_cast<unsigned>(name.size() * 31 + name[0]));
        writeFile(dir.file(name + ".src"), src);
        writeFile(dir.file(name + ".dst"), std::string(src.size(), '\0'));
        writeFile(dir.file(name + ".conf"),
                  "source = " + name + ".src\ndest = " + name + ".dst\nmetrics-file = tvxsync.prom\n");
    }

    // The client with the state directory in this test's directory, in UTC.
    RunResult ctl(const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {"STATE_DIRECTORY=" + dir.file("state"), "TZ=UTC", binPath("tvxSyncCtlEmu")};
        all.insert(all.end(), args.begin(), args.end());
        return runProgram("/usr/bin/env", all);
    }

    TempDir dir;
};

}  // namespace

// Four pairs of one directory: one never ran, one completed, one failed
// (its destination's file system filled up), one runs now (a real sync,
// held to a low rate, whose live lines its run writes). A waiting run's
// first beat may come before its wait, and the next 30 s later, so waiting
// is left to the table below.
TEST_F(PairsTest, ShowsANeverRunARunningAFailedAndAHealthyPair)
{
    for (const char* p : {"fresh", "good", "bad", "busy"}) makePair(p);
    Mount full("-t tmpfs -o size=256k tmpfs", dir.file("full"));
    ASSERT_TRUE(full.ok());
    ASSERT_EQ(0, shell("truncate -s 1M '" + dir.file("full/bad.dst") + "'"));
    writeFile(dir.file("bad.conf"), "source = bad.src\ndest = full/bad.dst\nmetrics-file = tvxsync.prom\n");
    StorageEmu emu({dir.file("good.src"), dir.file("bad.src"), dir.file("busy.src")}, {}, dir.path());
    ASSERT_TRUE(emu.ok()) << readFile(dir.file("emu.err"));
    Service service("tvxSyncSvcEmu");
    ASSERT_TRUE(service.ok());
    ASSERT_EQ(0, shell("mkdir '" + dir.file("state") + "'"));

    RunResult r = ctl({"sync", "--config", dir.file("good.conf")});
    ASSERT_EQ(0, r.exitCode) << r.err;
    r = ctl({"sync", "--config", dir.file("bad.conf")});
    ASSERT_EQ(1, r.exitCode) << r.err;
    // busy's run: 256 KiB in blocks of 64 KiB at 64 KiB a second, some 4 s;
    // its live lines are there from its start.
    Child busy;
    ASSERT_TRUE(busy.start({binPath("tvxSyncCtlEmu"), "sync", "--config", dir.file("busy.conf"), "--max-rate", "64K",
                            "--block-size", "64K", "--length", "256K", "--quiet"},
                           dir.file("busy.out"), dir.file("busy.err"), {"STATE_DIRECTORY=" + dir.file("state")}));
    const std::string metrics = dir.file("tvxsync.prom");
    ASSERT_TRUE(pollUntil(
        [&] {
            return contains(readFile(metrics), "tvxsync_run_in_progress{pair=\"busy\"} 1\n") &&
                   field(request("status"), "Status") == "Running";
        },
        std::chrono::milliseconds(20000)))
        << readFile(metrics) << readFile(dir.file("busy.err"));

    r = ctl({"pairs", "--config-dir", dir.path(), "--json"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(jq(r.out, "map(.pair) == [\"bad\", \"busy\", \"fresh\", \"good\"]")) << r.out;
    EXPECT_TRUE(jq(r.out, ".[2] | .neverRan and .lastRun == null and .resume == null and .now == \"idle\" and "
                          ".source == \"" + dir.file("fresh.src") + "\" and .dest == \"" + dir.file("fresh.dst") + "\""))
        << r.out;
    EXPECT_TRUE(jq(r.out, ".[3] | (.neverRan | not) and .lastRun.result == \"completed\" and .lastRun.exitStatus == 0 "
                          "and .resume == {done: 1048576, length: 1048576, complete: true} and "
                          ".lastSuccess.end == .lastRun.end and .lastSuccess.passStart > 0 and "
                          ".lastSuccess.passStart <= .lastSuccess.end and .now == \"idle\""))
        << r.out;
    EXPECT_TRUE(jq(r.out, ".[0] | .lastRun.result == \"failed\" and .lastRun.exitStatus == 1 and "
                          ".lastSuccess == null and .resume.done < 262144 and .resume.complete == false and "
                          ".now == \"idle\" and .dest == \"" + dir.file("full/bad.dst") + "\""))
        << r.out;
    EXPECT_TRUE(jq(r.out, ".[1] | .now == \"running\" and (.neverRan | not) and .lastRun == null")) << r.out;

    // The same, one line a pair.
    r = ctl({"pairs", "--config-dir", dir.path()});
    ASSERT_EQ(0, r.exitCode) << r.err;
    const std::vector<std::string> lines = splitLines(r.out);
    ASSERT_EQ(5u, lines.size()) << r.out;
    EXPECT_EQ(0u, lines[0].find("PAIR")) << r.out;
    EXPECT_TRUE(contains(lines[1], " failed 20")) << lines[1];
    EXPECT_TRUE(contains(lines[2], " running")) << lines[2];
    EXPECT_TRUE(contains(lines[3], dir.file("fresh.src") + " -> " + dir.file("fresh.dst") + " ") &&
                contains(lines[3], "  never ran  "))
        << lines[3];
    EXPECT_TRUE(contains(lines[4], " completed 20") && contains(lines[4], "complete (1.0 MiB)") &&
                contains(lines[4], "pass of 20"))
        << lines[4];

    // Once it has ended, it is the healthy kind.
    int status = -1;
    ASSERT_TRUE(busy.waitExit(std::chrono::milliseconds(60000), &status)) << readFile(dir.file("busy.err"));
    EXPECT_EQ(0, status) << readFile(dir.file("busy.err"));
    r = ctl({"pairs", "--config-dir", dir.path(), "--json"});
    EXPECT_TRUE(jq(r.out, ".[1] | .now == \"idle\" and .lastRun.result == \"completed\"")) << r.out;

    // A pair whose file is refused is shown with the reason, and the exit
    // status says so.
    writeFile(dir.file("broken.conf"), "source = good.src\n");
    r = ctl({"pairs", "--config-dir", dir.path()});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_TRUE(contains(r.out, "broken  refused: " + dir.file("broken.conf") + ": key 'dest' is missing")) << r.out;
}

// --metrics-file: one tvxsync_pair_configured sample a configured pair, the
// family rewritten whole (a pair taken out leaves no line), the runs' lines
// kept; and a run's write keeps the family.
TEST_F(PairsTest, WritesTheConfiguredPairsIntoTheMetricsFile)
{
    TVX_REQUIRE(haveMetricsParser(), "python3-prometheus-client");
    const std::string metrics = dir.file("tvxsync.prom");
    writeFile(metrics, "# HELP tvxsync_last_run_success x\n# TYPE tvxsync_last_run_success gauge\n"
                       "tvxsync_last_run_success{pair=\"good\"} 1\n");
    for (const char* p : {"fresh", "good"}) makePair(p);
    RunResult r = ctl({"pairs", "--config-dir", dir.path(), "--metrics-file", metrics});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("", r.out);
    std::string parsed = parsedMetrics(metrics);
    EXPECT_TRUE(jq(parsed, ".[\"tvxsync_pair_configured{pair=fresh}\"] == 1 and "
                           ".[\"tvxsync_pair_configured{pair=good}\"] == 1 and "
                           ".[\"tvxsync_last_run_success{pair=good}\"] == 1"))
        << readFile(metrics);

    ASSERT_EQ(0, unlink(dir.file("fresh.conf").c_str()));
    r = ctl({"pairs", "--config-dir", dir.path(), "--metrics-file", metrics});
    ASSERT_EQ(0, r.exitCode) << r.err;
    parsed = parsedMetrics(metrics);
    EXPECT_TRUE(jq(parsed, "has(\"tvxsync_pair_configured{pair=fresh}\") | not")) << readFile(metrics);
    EXPECT_TRUE(jq(parsed, ".[\"tvxsync_pair_configured{pair=good}\"] == 1")) << readFile(metrics);

    // A run of the pair rewrites its own lines and keeps the family.
    StorageEmu emu({dir.file("good.src")}, {}, dir.path());
    ASSERT_TRUE(emu.ok()) << readFile(dir.file("emu.err"));
    Service service("tvxSyncSvcEmu");
    ASSERT_TRUE(service.ok());
    r = ctl({"sync", "--config", dir.file("good.conf"), "--resume", dir.file("good.resume")});
    ASSERT_EQ(0, r.exitCode) << r.err;
    parsed = parsedMetrics(metrics);
    EXPECT_TRUE(jq(parsed, ".[\"tvxsync_pair_configured{pair=good}\"] == 1 and "
                           ".[\"tvxsync_last_run_result{pair=good,result=completed}\"] == 1"))
        << readFile(metrics);

    // A directory that cannot be read, a metrics file that cannot be written.
    r = ctl({"pairs", "--config-dir", dir.file("none")});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_TRUE(contains(r.err, "cannot read the pairs' directory " + dir.file("none"))) << r.err;
    r = ctl({"pairs", "--config-dir", dir.path(), "--metrics-file", dir.file("none/m.prom")});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_TRUE(contains(r.err, "cannot write the metrics file")) << r.err;
}

// What "now" is, from a run's live lines: in progress and beating, waiting,
// stalled (its client gone: no heartbeat for 10 minutes), or idle once it
// has ended; a pair with a resume file only has run.
TEST(PairView, JudgesNowFromTheLiveLines)
{
    const double now = 1767430000;
    struct Case {
        const char* what;
        std::map<std::string, double> values;
        bool resume;
        std::string expectNow;
        bool expectNeverRan;
    } cases[] = {
        {"nothing at all", {}, false, "idle", true},
        {"a resume file only", {}, true, "idle", false},
        {"running", {{"tvxsync_run_in_progress", 1}, {"tvxsync_run_heartbeat_timestamp_seconds", now - 30}}, false,
         "running", false},
        {"waiting",
         {{"tvxsync_run_in_progress", 1}, {"tvxsync_run_waiting", 1}, {"tvxsync_run_heartbeat_timestamp_seconds", now}},
         false, "waiting", false},
        {"stalled", {{"tvxsync_run_in_progress", 1}, {"tvxsync_run_heartbeat_timestamp_seconds", now - 601}}, false,
         "stalled", false},
        {"ended", {{"tvxsync_run_in_progress", 0}, {"tvxsync_last_run_end_timestamp_seconds", now - 60}}, false,
         "idle", false},
    };
    for (const Case& c : cases) {
        PairSeries series;
        series.found = !c.values.empty();
        series.values = c.values;
        ResumeFile resume;
        if (c.resume) {
            resume.kind = ResumeFile::READ;
            resume.record.done = 4096;
            resume.record.job.length = 8192;
        }
        PairView v;
        judgePair(&v, series, resume, now);
        EXPECT_EQ(c.expectNow, v.now) << c.what;
        EXPECT_EQ(c.expectNeverRan, v.neverRan) << c.what;
    }
}
