// tvxSyncCtl sync as a timer runs it, with nobody watching: pairs described
// in configuration files, runs that wait for a busy service, and the metrics
// file a monitoring system reads. The emulated client, service and storage
// server, as a user runs them.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/Client.h"
#include "support/Devices.h"
#include "support/Harness.h"
#include "support/Launchers.h"
#include "support/MetricsFile.h"
#include "support/Paths.h"
#include "support/Processes.h"

using namespace tvxtest;
using std::chrono::milliseconds;

namespace {

const size_t kMiB = 1 << 20;
const char kCtl[] = "tvxSyncCtlEmu";

class UnattendedTest : public testing::Test {
protected:
    void SetUp() override
    {
        TVX_REQUIRE_PRIVATE_TMP();
        TVX_REQUIRE(haveJq(), "jq");
        for (const char* b : {"tvxSyncCtlEmu", "tvxSyncSvcEmu", "tvxStorageEmu"}) {
            TVX_REQUIRE(access(binPath(b).c_str(), X_OK) == 0, std::string("build/bin/") + b);
        }
        removePath(kControlSocket);
    }

    // A pair NAME: NAME.src of random data and NAME.dst that differs from it
    // in every 7th block of 64 KiB.
    void makePair(const std::string& name, size_t bytes)
    {
        const std::string src = randomBytes(bytes, static_cast<unsigned>(name.size() * 31 + name[0]));
        std::string dst = src;
        for (size_t at = 100; at < dst.size(); at += 7 * 65536) dst[at] = static_cast<char>(dst[at] ^ 0x5A);
        writeFile(dir.file(name + ".src"), src);
        writeFile(dir.file(name + ".dst"), dst);
    }

    bool pairEqual(const std::string& name)
    {
        return readFile(dir.file(name + ".src")) == readFile(dir.file(name + ".dst"));
    }

    void startRig(const std::vector<std::string>& pairs, const std::vector<std::string>& emuOptions = {})
    {
        std::vector<std::string> exports;
        for (const std::string& p : pairs) exports.push_back(dir.file(p + ".src"));
        emu.reset(new StorageEmu(exports, emuOptions, dir.path()));
        ASSERT_TRUE(emu->ok()) << readFile(dir.file("emu.err"));
        service.reset(new Service("tvxSyncSvcEmu"));
        ASSERT_TRUE(service->ok());
    }

    // The client with the state directory in this test's directory.
    RunResult sync(const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {"STATE_DIRECTORY=" + dir.file("state"), binPath(kCtl), "sync"};
        all.insert(all.end(), args.begin(), args.end());
        return runProgram("/usr/bin/env", all);
    }

    TempDir dir;
    std::unique_ptr<StorageEmu> emu;
    std::unique_ptr<Service> service;
};

// A pair described once in a file: every bad file is refused naming the
// file, the line and the key, before anything is sent; a good one runs,
// takes its relative paths from its own directory, keeps its resume file in
// the state directory, and yields to options given on the command line.
TEST_F(UnattendedTest, APairDescribedInAConfigurationFile)
{
    makePair("data", 2 * kMiB);
    startRig({"data"});
    const std::string conf = dir.file("data.conf");
    struct Bad {
        const char* what;
        std::string text;
        std::string says;
    } bad[] = {
        {"an unknown key", "source = data.src\nsourc = data.src\n", conf + ":2: unknown key 'sourc'"},
        {"a bad size", "# a pair\nsource = data.src\ndest = data.dst\nlength = 1.5G\n",
         conf + ":4: key 'length': bad length '1.5G'"},
        {"a bad flag", "source = data.src\ndest = data.dst\nmicroscan = maybe\n",
         conf + ":3: key 'microscan': bad microscan 'maybe': give yes or no"},
        {"a key given twice", "source = data.src\ndest = data.dst\ndest = other.dst\n",
         conf + ":3: key 'dest' is given twice (first on line 2)"},
        {"a key of the command line only", "source = data.src\ndest = data.dst\nrestart = yes\n",
         conf + ":3: unknown key 'restart'"},
        {"a line that is not key = value", "source = data.src\n--dest data.dst\n", conf + ":2: expected \"key = value\""},
        {"no destination", "source = data.src\n", conf + ": key 'dest' is missing"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        writeFile(conf, b.text);
        RunResult r = sync({"--config", conf});
        EXPECT_EQ(2, r.exitCode) << r.err;
        EXPECT_TRUE(contains(r.err, b.says)) << r.err;
    }
    EXPECT_EQ("Free", field(request("status"), "Status")) << "a refused configuration set up a job";

    writeFile(conf,
              "# the pair 'data'\n"
              "source = data.src      # relative: from this file's directory\n"
              "dest   = " + dir.file("data.dst") + "\n"
              "microscan = yes\n"
              "length = 2M\n"
              "\n"
              "verify = yes\n");
    // The command line over the file: another length, another resume file.
    RunResult r = sync({"--config", conf, "--length", "1M", "--resume", dir.file("first.resume"), "--json"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(jq(r.out, ".status.Length == 1048576 and .status.MicroScan and .verify.result == \"equal\" and "
                          ".resume.file == \"" + dir.file("first.resume") + "\""))
        << r.out;
    EXPECT_NE(0, access(dir.file("state/data.resume").c_str(), F_OK));
    r = sync({"--config", conf, "--json"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(jq(r.out, ".status.Length == 2097152 and .status.SourceDisk == \"" + dir.file("data.src") +
                              "\" and .resume.file == \"" + dir.file("state/data.resume") + "\""))
        << r.out;
    EXPECT_TRUE(pairEqual("data"));
    EXPECT_TRUE(contains(readFile(dir.file("state/data.resume")), "complete=yes"));
}

// Timers that fire together: each sync waits for the service's other job
// to end and be released, never touching it, and then runs; a bounded wait
// gives up with the refusal.
TEST_F(UnattendedTest, SyncsThatWaitForABusyServiceRunOneAfterTheOther)
{
    for (const char* p : {"a", "b", "c"}) makePair(p, 4 * kMiB);
    startRig({"a", "b", "c"});
    // Another client's job, set up and not started, holds the service.
    const std::string held = "set --source=" + dir.file("c.src") + " --dest=" + dir.file("c.dst") + " --length=1048576";
    ASSERT_EQ("", request(held));

    Child first, second;
    for (auto* run : {&first, &second}) {
        const std::string name = run == &first ? "a" : "b";
        ASSERT_TRUE(run->start({binPath(kCtl), "sync", "-s", dir.file(name + ".src"), "-d", dir.file(name + ".dst"),
                                "--microscan", "--wait", "--json"},
                               dir.file(name + ".out"), dir.file(name + ".err")));
    }
    auto told = [&](const std::string& name) {
        return contains(readFile(dir.file(name + ".err")),
                        "waiting for the service's other job (" + dir.file("c.src") + " to " + dir.file("c.dst") +
                            ", Ready) to end and be released");
    };
    EXPECT_TRUE(pollUntil([&] { return told("a") && told("b"); }, milliseconds(20000)))
        << readFile(dir.file("a.err")) << readFile(dir.file("b.err"));

    // A bound, given in a configuration file as a time (the bound's rule is
    // a row of run_steps_test.cpp; this is its run through the real client).
    writeFile(dir.file("a.conf"), "source = a.src\ndest = a.dst\nwait = 2s\n");
    RunResult r = sync({"--config", dir.file("a.conf")});
    EXPECT_EQ(2, r.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, "Service is not free") && contains(r.err, "waited 2 s")) << r.err;
    const std::string status = request("status");
    EXPECT_EQ("Ready", field(status, "Status")) << "a waiting sync touched the other job";
    EXPECT_EQ(dir.file("c.src"), field(status, "SourceDisk"));

    ASSERT_EQ("", request("release"));
    int st = 0;
    ASSERT_TRUE(first.waitExit(milliseconds(60000), &st));
    EXPECT_EQ(0, WEXITSTATUS(st)) << readFile(dir.file("a.err"));
    ASSERT_TRUE(second.waitExit(milliseconds(60000), &st));
    EXPECT_EQ(0, WEXITSTATUS(st)) << readFile(dir.file("b.err"));
    EXPECT_TRUE(pairEqual("a") && pairEqual("b"));
    for (const char* p : {"a", "b"}) {
        EXPECT_TRUE(jq(readFile(dir.file(std::string(p) + ".out")), ".result == \"completed\" and .released")) << p;
    }
}

// A client killed while its rate-limited job ran leaves the job to end by
// itself, Completed and held, with nobody left to release it (the kernel
// dropped its owner lock). Another pair's sync without --wait is refused,
// naming that job and the command that releases it; with --wait it
// releases the job at once, since no live client owns it, says on standard
// error, even with --quiet, which job it was and how it ended, and runs its
// own job.
TEST_F(UnattendedTest, AnEndedJobNobodyReleasedDoesNotHoldTheServiceForEver)
{
    makePair("a", 4 * kMiB);
    makePair("b", 2 * kMiB);
    startRig({"a", "b"});
    const std::string aSrc = dir.file("a.src"), aDst = dir.file("a.dst");
    Child killed;
    ASSERT_TRUE(killed.start({binPath(kCtl), "sync", "-s", aSrc, "-d", aDst, "-b", "1M", "--max-rate", "4M", "--quiet"},
                             dir.file("a.out"), dir.file("a.err")));
    ASSERT_NE("", waitForStatus([](const std::string& s) { return field(s, "ReadRemoteSize") != "0"; },
                                milliseconds(30000), "the first read from the source"));
    killed.signal(SIGKILL);
    ASSERT_TRUE(killed.waitExit(milliseconds(5000)));
    ASSERT_EQ("Completed", field(waitFinal(milliseconds(30000)), "Status"));

    const std::string job = "(" + aSrc + " from byte 0 to " + aDst + " from byte 0, 4194304 bytes, Completed)";
    RunResult r = sync({"-s", dir.file("b.src"), "-d", dir.file("b.dst"), "--json"});
    EXPECT_EQ(2, r.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, "the service holds another job " + job +
                                    ", which has ended and is not released: 'tvxSyncCtl status' shows how it ended, "
                                    "and 'tvxSyncCtl release' frees the service (a sync with --wait releases such a "
                                    "job itself at once, since no live client owns it)"))
        << r.err;
    EXPECT_EQ("Completed", field(request("status"), "Status")) << "a run without --wait touched the ended job";

    r = sync({"-s", dir.file("b.src"), "-d", dir.file("b.dst"), "--wait=60", "--quiet", "--json"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_FALSE(contains(r.err, "waiting for")) << "a job no live client owns is not waited for: " << r.err;
    EXPECT_TRUE(contains(r.err, "released the service's other job, which had ended and that no live client owned: " +
                                    aSrc + " from byte 0 to " + aDst + " from byte 0, 4.0 MiB, whole copy; it ended "
                                    "Completed after 4.0 MiB of 4.0 MiB (0 B equal, 4.0 MiB copied"))
        << r.err;
    EXPECT_TRUE(jq(r.out, ".result == \"completed\" and .released and .status.SourceDisk == \"" +
                              dir.file("b.src") + "\""))
        << r.out;
    EXPECT_TRUE(pairEqual("a") && pairEqual("b"));
    EXPECT_EQ("Free", field(request("status"), "Status"));
}

// The metrics file: written at the end of every run, in a format the
// Prometheus client's parser reads; a failed run keeps the pair's last
// success time; two pairs share one file.
TEST_F(UnattendedTest, EveryRunLeavesItsMetricsForAMonitoringSystem)
{
    TVX_REQUIRE(haveMetricsParser(), "python3-prometheus-client");
    makePair("data", 2 * kMiB);
    makePair("logs", 1 * kMiB);
    startRig({"data", "logs"});
    const std::string metrics = dir.file("tvxsync.prom");
    writeFile(dir.file("data.conf"), "source = data.src\ndest = data.dst\nmicroscan = yes\nmetrics-file = tvxsync.prom\n");

    RunResult r = sync({"--config", dir.file("data.conf"), "--json"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(jq(r.out, ".format_version == 2 and "
                          "(.start | test(\"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{3}[+-][0-9]{2}:[0-9]{2}$\")) "
                          "and .end >= .start"))
        << r.out;
    const std::string first = parsedMetrics(metrics);
    ASSERT_FALSE(first.empty()) << readFile(metrics);
    // One block in seven of the 32 differs: 5 copied, 27 equal.
    EXPECT_TRUE(jq(first, ".[\"tvxsync_last_run_success{pair=data}\"] == 1 and "
                          ".[\"tvxsync_last_run_exit_status{pair=data}\"] == 0 and "
                          ".[\"tvxsync_last_run_result{pair=data,result=completed}\"] == 1 and "
                          ".[\"tvxsync_last_run_copied_bytes{pair=data}\"] == 5 * 65536 and "
                          ".[\"tvxsync_last_run_equal_bytes{pair=data}\"] == 27 * 65536 and "
                          ".[\"tvxsync_last_run_copied_without_digest_bytes{pair=data}\"] == 0 and "
                          ".[\"tvxsync_last_run_resume_offset_bytes{pair=data}\"] == 0 and "
                          ".[\"tvxsync_last_run_duration_seconds{pair=data}\"] >= 0 and "
                          ".[\"tvxsync_last_success_timestamp_seconds{pair=data}\"] == "
                          ".[\"tvxsync_last_run_end_timestamp_seconds{pair=data}\"] and "
                          "(keys | any(startswith(\"tvxsync_build_info{version=\")))"))
        << first;

    // A run that fails (the service holds another job) keeps the last success.
    ASSERT_EQ("", request("set --source=" + dir.file("logs.src") + " --dest=" + dir.file("logs.dst")));
    r = sync({"--config", dir.file("data.conf")});
    EXPECT_EQ(2, r.exitCode) << r.err;
    ASSERT_EQ("", request("release"));
    const std::string second = parsedMetrics(metrics);
    EXPECT_TRUE(jq(second, ".[\"tvxsync_last_run_success{pair=data}\"] == 0 and "
                           ".[\"tvxsync_last_run_exit_status{pair=data}\"] == 2 and "
                           ".[\"tvxsync_last_run_result{pair=data,result=refused}\"] == 1 and "
                           ".[\"tvxsync_last_success_timestamp_seconds{pair=data}\"] == " +
                               jqText(first, ".[\"tvxsync_last_success_timestamp_seconds{pair=data}\"]")))
        << second;

    // Another pair in the same file, named by its destination.
    r = sync({"-s", dir.file("logs.src"), "-d", dir.file("logs.dst"), "--metrics-file", metrics});
    ASSERT_EQ(0, r.exitCode) << r.err;
    const std::string both = parsedMetrics(metrics);
    EXPECT_TRUE(jq(both, ".[\"tvxsync_last_run_success{pair=" + dir.file("logs.dst") + "}\"] == 1 and "
                         ".[\"tvxsync_last_run_success{pair=data}\"] == 0 and "
                         "([keys[] | select(startswith(\"tvxsync_build_info\"))] | length) == 1"))
        << both;

    // A metrics file that cannot be written at the end (its file system
    // filled up during the run: the check before the job made its trial
    // file, which takes no space) makes the run an error.
    Mount full("-t tmpfs -o size=64k tmpfs", dir.file("full"));
    ASSERT_TRUE(full.ok());
    shell("cat /dev/zero > '" + dir.file("full/filler") + "' 2>/dev/null");
    r = sync({"-s", dir.file("logs.src"), "-d", dir.file("logs.dst"), "--metrics-file", dir.file("full/m.prom")});
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, "cannot write " + dir.file("full/m.prom") + ": No space left on device")) << r.err;
}

// A metrics file that the run could not write at its end is refused before
// anything is sent: no service and no storage server are running here, so
// a run that got past the check would fail at those instead.
TEST_F(UnattendedTest, AMetricsFileThatCannotBeWrittenIsRefusedBeforeTheJob)
{
    makePair("data", kMiB);
    Mount readOnly("-t tmpfs -o ro tmpfs", dir.file("ro"));
    ASSERT_TRUE(readOnly.ok());
    ASSERT_EQ(0, mkdir(dir.file("m.prom").c_str(), 0755));
    const struct {
        const char* what;
        std::string path;
        std::string says;
    } cases[] = {
        {"a missing directory", dir.file("missing/m.prom"),
         "the metrics file " + dir.file("missing/m.prom") + " is in a directory that does not exist: " +
             dir.file("missing") + " (create it first)"},
        {"a read-only file system", dir.file("ro/m.prom"),
         "the metrics file " + dir.file("ro/m.prom") + " cannot be written: no file can be made in " +
             dir.file("ro") + " (Read-only file system)"},
        {"a directory in its place", dir.file("m.prom"), "the metrics file " + dir.file("m.prom") + " is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = sync({"-s", dir.file("data.src"), "-d", dir.file("data.dst"), "--metrics-file", c.path, "--json"});
        EXPECT_EQ(2, r.exitCode) << r.err;
        EXPECT_EQ("tvxSyncCtl: " + c.says + "\n", r.err);
        EXPECT_TRUE(jq(r.out, ".result == \"refused\" and .exit_code == 2")) << r.out;
    }
}

// The shipped alert rules over the metrics file that real runs wrote: a
// pair whose runs have all failed is seen from its first run on (its last
// success is 0), and digests the storage server did not give are seen on a
// pair whose run succeeded. promtool evaluates the rules over the file's
// samples.
TEST_F(UnattendedTest, TheShippedAlertRulesSeeEveryPairThatIsNotUpToDate)
{
    TVX_REQUIRE(haveMetricsParser(), "python3-prometheus-client");
    TVX_REQUIRE(shell("command -v promtool >/dev/null 2>&1") == 0, "promtool (package prometheus)");
    makePair("new", kMiB);
    makePair("data", 2 * kMiB);
    // Every second digest command fails: the check before set (command 1)
    // is answered, the job's first window (2) is not.
    startRig({"new", "data"}, {"--fail-every", "2"});
    const std::string metrics = dir.file("tvxsync.prom");
    writeFile(dir.file("new.conf"), "source = new.src\ndest = new.dst\nmetrics-file = tvxsync.prom\n");
    writeFile(dir.file("data.conf"),
              "source = data.src\ndest = data.dst\nmicroscan = yes\nmetrics-file = tvxsync.prom\n");

    // The first run of "new" is refused: the service holds another job.
    ASSERT_EQ("", request("set --source=" + dir.file("data.src") + " --dest=" + dir.file("data.dst")));
    RunResult r = sync({"--config", dir.file("new.conf")});
    EXPECT_EQ(2, r.exitCode) << r.err;
    ASSERT_EQ("", request("release"));
    r = sync({"--config", dir.file("data.conf"), "--json"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(jq(r.out, ".no_digest_bytes > 0")) << r.out;
    const std::string samples = parsedMetrics(metrics);
    EXPECT_TRUE(jq(samples, ".[\"tvxsync_last_success_timestamp_seconds{pair=new}\"] == 0 and "
                            ".[\"tvxsync_last_success_timestamp_seconds{pair=data}\"] > 0"))
        << samples;

    // The file's samples as promtool's input series; the alerts that fire
    // after five minutes.
    const std::string test = alertRulesTest(
        metrics, {
                     "alertname=\"TvxSyncPairNeverSucceeded\",alertstate=\"firing\",pair=\"new\",severity=\"critical\"",
                     "alertname=\"TvxSyncLastRunFailed\",alertstate=\"firing\",pair=\"new\",result=\"refused\","
                     "severity=\"warning\"",
                     "alertname=\"TvxSyncDigestsFailed\",alertstate=\"firing\",pair=\"data\",severity=\"warning\"",
                 });
    ASSERT_FALSE(test.empty());
    writeFile(dir.file("alerts.test.yml"), test);
    std::string out;
    EXPECT_EQ(0, shell("promtool test rules '" + dir.file("alerts.test.yml") + "' 2>&1", &out)) << out << test;
}

}  // namespace
