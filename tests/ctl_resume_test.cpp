// sync --resume FILE end to end: what only the real client, service and
// disks can show. The rules themselves are tables in resume_rules_test.cpp;
// here a service killed mid-job, a destination whose write-back fails, a
// FILE that cannot be written, and the ways a run used to skip bytes, each
// ending refused or with the destination equal to the source. The disks'
// identities on real loop devices are disk_identity_test.cpp's.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DiskIdentity.h"
#include "Format.h"
#include "Job.h"
#include "support/Client.h"
#include "support/Devices.h"
#include "support/Harness.h"
#include "support/Launchers.h"
#include "support/MetricsFile.h"
#include "support/Processes.h"
#include "support/SyncFixture.h"

using namespace tvxtest;
using std::chrono::milliseconds;

namespace {

// The night `argv` (the client and its arguments) run until FILE records a
// point, and the service killed under it: the run ends lost (exit status 1;
// its standard error in `err`). FILE's point then; -1 after a failure.
long long killTheServiceAtAPoint(const std::vector<std::string>& argv, const std::string& file, Service& service,
                                 const std::string& err)
{
    Child night;
    int st = 0;
    if (!night.start(argv, err + ".out", err) || !waitForPoint(file, 1)) {
        ADD_FAILURE() << "no point was recorded: " << readFile(err);
        return -1;
    }
    service.child().signal(SIGKILL);
    if (!night.waitExit(milliseconds(10000), &st)) {
        ADD_FAILURE() << "the run did not end: " << readFile(err);
        return -1;
    }
    EXPECT_EQ(1, WEXITSTATUS(st)) << readFile(err);
    return resumePoint(file);
}

// The service killed mid-job: the client records what the service had
// written, and after a restart of the service the same resume file reads
// only the rest of the range, in both modes.
TEST_F(SyncTest, ResumeAfterTheServiceWasKilledReadsOnlyTheRest)
{
    TVX_REQUIRE(haveJq(), "jq");
    TVX_REQUIRE(haveNbdFuse(), "root, /dev/fuse, nbdkit and nbdfuse");
    const size_t length = 24 * kMiB;
    for (bool compare : {false, true}) {
        SCOPED_TRACE(compare ? "compare mode" : "whole copy");
        // The last round's emulator and service go before this round's start.
        service.reset();
        emu.reset();
        std::vector<size_t> changed;
        for (size_t b = 0; b < length / 65536; b += 3) changed.push_back(b);
        makePair(length, changed);
        // The job must outlast the client's first resume point whatever the
        // machine's speed.
        ASSERT_NO_FATAL_FAILURE(startSlowRig());
        const std::string file = dir.file(compare ? "compare.resume" : "copy.resume");
        std::vector<std::string> mode;
        if (compare) mode = {"--microscan"};

        // The rate counts source reads only: in compare mode a third of the
        // blocks is read.
        std::vector<std::string> argv = {binPath(kCtl), "sync", "-s", slow->path(), "-d", dest, "--resume", file,
                                         "--max-rate", compare ? "1M" : "4M", "--quiet"};
        argv.insert(argv.end(), mode.begin(), mode.end());
        const long long point = killTheServiceAtAPoint(argv, file, *service, dir.file("first.err"));
        ASSERT_GT(point, 0);
        ASSERT_LT(point, static_cast<long long>(length));
        // The run says it lost the service, and how far the job and FILE got.
        const std::string said = readFile(dir.file("first.err"));
        EXPECT_TRUE(contains(said, "tvxSyncCtl: lost the service while the job ran (the range was last seen with ") &&
                    contains(said, " of 24.0 MiB done; " + file + " holds the destination up to date to " +
                                       formatBytes(static_cast<uint64_t>(point)) + " of 24.0 MiB): "))
            << said;
        // Below the point the destination already holds the source.
        EXPECT_EQ(readFile(dest).substr(0, static_cast<size_t>(point)), sourceData.substr(0, static_cast<size_t>(point)));

        service.reset(new Service("tvxSyncSvcEmu"));
        ASSERT_TRUE(service->ok());
        std::vector<std::string> again = {"sync", "-s", slow->path(), "-d", dest, "--resume", file, "--json"};
        again.insert(again.end(), mode.begin(), mode.end());
        RunResult r = runProgram(kCtl, again);
        ASSERT_EQ(0, r.exitCode) << r.err;
        const std::string rest = std::to_string(length - static_cast<size_t>(point));
        EXPECT_TRUE(jq(r.out, ".resume.resumed_at == " + std::to_string(point) + " and .status.ReadLocalSize == " +
                              rest + " and .status.SourceOffset == " + std::to_string(point)))
            << r.out;
        if (!compare) {
            EXPECT_TRUE(jq(r.out, ".status.ReadRemoteSize == " + rest)) << r.out;
        }
        EXPECT_TRUE(contains(r.err, "resuming at ")) << r.err;
        EXPECT_TRUE(readFile(dest) == sourceData) << "the destination differs from the source";
    }
}

// A night killed part-way, the source then changed below its point, and
// the next night that resumes and completes the pass: the destination is
// behind the source there, as fresh as the first night's start only. The
// second night says its pass began then, the metrics
// give that start, and the shipped rule (promtool) finds the pair stale by
// it once its stale-after has passed, though its last success is recent.
TEST_F(SyncTest, APassCompletedFromAnEarlierNightIsOnlyAsFreshAsItsStart)
{
    TVX_REQUIRE(haveJq(), "jq");
    TVX_REQUIRE(haveNbdFuse(), "root, /dev/fuse, nbdkit and nbdfuse");
    TVX_REQUIRE(haveMetricsParser(), "python3-prometheus-client");
    TVX_REQUIRE(shell("command -v promtool >/dev/null 2>&1") == 0, "promtool (package prometheus)");
    const size_t length = 24 * kMiB;
    makePair(length, {});
    ASSERT_NO_FATAL_FAILURE(startSlowRig());
    const std::string file = dir.file("night.resume"), metrics = dir.file("tvxsync.prom");
    const std::vector<std::string> night = {"sync", "-s", slow->path(), "-d", dest, "--resume", file,
                                            "--metrics-file", metrics, "--stale-after", "1h", "--max-rate", "4M"};
    std::vector<std::string> argv = {binPath(kCtl)};
    argv.insert(argv.end(), night.begin(), night.end());
    argv.push_back("--quiet");
    ASSERT_GT(killTheServiceAtAPoint(argv, file, *service, dir.file("first.err")), 0);
    const std::string text = readFile(dir.file("night.resume"));
    const size_t at = text.find("\npass-start=");
    ASSERT_NE(std::string::npos, at) << text;
    const double passStart = std::stod(text.substr(at + 12));
    // The job that night started, for a run that would take it over.
    EXPECT_TRUE(contains(text, "\njob-start=") && contains(text, "\njob-from=0\n")) << text;

    // The source changes below the point, after the first night passed it.
    std::string changed = sourceData;
    changed[100] = static_cast<char>(changed[100] ^ 0x5A);
    writeFile(source, changed);
    service.reset(new Service("tvxSyncSvcEmu"));
    ASSERT_TRUE(service->ok());
    RunResult r = runProgram(kCtl, night);
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(contains(r.out, "\n  pass      this pass began at ") &&
                contains(r.out, ", in an earlier run: the destination holds the source's data as of then at least\n"))
        << r.out;
    EXPECT_NE(readFile(dest)[100], changed[100]) << "the pass did not begin before the change";

    const std::string samples = parsedMetrics(metrics);
    const std::string pair = "{pair=" + dest + "}";
    EXPECT_TRUE(jq(samples, ".[\"tvxsync_last_success_pass_start_timestamp_seconds" + pair + "\"] == " +
                                std::to_string(passStart) + " and .[\"tvxsync_last_success_timestamp_seconds" + pair +
                                "\"] > " + std::to_string(passStart + 1) + " and .[\"tvxsync_stale_after_seconds" +
                                pair + "\"] == 3600"))
        << samples;
    const double succeeded = std::stod(jqText(samples, ".[\"tvxsync_last_success_timestamp_seconds" + pair + "\"]"));

    // Evaluated between an hour after the pass's start and an hour after the
    // success: stale by the pass's start.
    const double between = passStart + 3600 + (succeeded - passStart) / 2;
    const std::string test = alertRulesTest(
        metrics, {"alertname=\"TvxSyncPairStale\",alertstate=\"firing\",pair=\"" + dest + "\",severity=\"critical\""},
        between - 300);
    ASSERT_FALSE(test.empty());
    writeFile(dir.file("alerts.test.yml"), test);
    std::string out;
    EXPECT_EQ(0, shell("promtool test rules '" + dir.file("alerts.test.yml") + "' 2>&1", &out)) << out << test;
}

// A night under --wait=60 with the resume file `file`: a whole copy of
// `source` to `dest` held to 4 MiB/s, started as `night` (its output in
// `out` and `err`), once FILE holds a point.
void startNightThatOutlivesRestarts(const std::string& source, const std::string& dest, Child& night,
                                    const std::string& file, const std::string& out, const std::string& err)
{
    ASSERT_TRUE(night.start({binPath(kCtl), "sync", "-s", source, "-d", dest, "--resume", file, "--wait=60",
                             "--max-rate", "4M", "-b", "64K", "-c", "16", "--quiet", "--json"},
                            out, err));
    ASSERT_TRUE(waitForPoint(file, 1)) << readFile(err);
}

// A night of startNightThatOutlivesRestarts that went on from FILE's point
// after the restart, to its end: `dest` holds `sourceData`, 16 MiB.
void expectNightWentOnFromTheFile(const std::string& dest, const std::string& sourceData, Child& night,
                                  const std::string& file, const std::string& out, const std::string& err)
{
    int status = 0;
    ASSERT_TRUE(night.waitExit(milliseconds(60000), &status)) << readFile(err);
    EXPECT_EQ(0, WEXITSTATUS(status)) << readFile(err) << readFile(out);
    EXPECT_TRUE(jq(readFile(out), ".result == \"completed\" and .released and .resume.kept and "
                                  ".status.SourceOffset > 0"))
        << "the run went on from the resume file's point: " << readFile(out);
    EXPECT_TRUE(readFile(dest) == sourceData) << "the destination differs from the source";
    bool complete = false;
    EXPECT_EQ(static_cast<long long>(16 * kMiB), resumePoint(file, &complete));
    EXPECT_TRUE(complete);
}

// Nights outlive a restart of the service (systemd brings it back within
// seconds): under --wait, a run whose service goes away while its job runs
// records the point its last status allows, waits for the service, and goes
// on from the resume file's point with a job of its own once it is back; a
// run that finds no service waits for it up to the bound, and is then lost
// (exit 1), as without --wait.
TEST_F(SyncTest, UnderWaitARunOutlivesARestartOfTheService)
{
    TVX_REQUIRE(haveJq(), "jq");
    const size_t length = 16 * kMiB;
    makePair(length, {});
    writeFile(dest, randomBytes(length, 3));  // a whole copy: every block differs
    ASSERT_NO_FATAL_FAILURE(startRig());
    const std::string file = dir.file("sync.resume");
    const std::string out = dir.file("night.out"), err = dir.file("night.err");

    Child night;
    ASSERT_NO_FATAL_FAILURE(startNightThatOutlivesRestarts(source, dest, night, file, out, err));
    service->child().signal(SIGKILL);
    ASSERT_TRUE(service->child().waitExit(milliseconds(5000)));
    ASSERT_TRUE(pollUntil([&] { return contains(readFile(err), "waiting for the service to come back: "); },
                          milliseconds(10000)))
        << readFile(err);
    EXPECT_TRUE(contains(readFile(err), "tvxSyncCtl: lost the service while the job ran (the range was last seen with"))
        << readFile(err);
    service.reset(new Service("tvxSyncSvcEmu"));
    ASSERT_TRUE(service->ok());
    expectNightWentOnFromTheFile(dest, sourceData, night, file, out, err);

    service->child().signal(SIGKILL);
    ASSERT_TRUE(service->child().waitExit(milliseconds(5000)));
    RunResult r = runProgram(kCtl, {"sync", "-s", source, "-d", dest, "--wait=1", "--json"});
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, "(is tvxSyncSvc running?); waited 1 s")) << r.err;
    EXPECT_TRUE(jq(r.out, ".result == \"lost\"")) << r.out;
}

// A restart quicker than the run's looks (systemd brings a service back
// within a fraction of a second): the run, stopped over the restart here,
// finds a new service at the socket that knows nothing of its job, and goes
// on from the resume file's point as after a slower restart, never as if
// another client had released the job.
TEST_F(SyncTest, UnderWaitARunOutlivesARestartQuickerThanItsLooks)
{
    TVX_REQUIRE(haveJq(), "jq");
    const size_t length = 16 * kMiB;
    makePair(length, {});
    writeFile(dest, randomBytes(length, 3));
    ASSERT_NO_FATAL_FAILURE(startRig());
    const std::string file = dir.file("sync.resume");
    const std::string out = dir.file("night.out"), err = dir.file("night.err");

    Child night;
    ASSERT_NO_FATAL_FAILURE(startNightThatOutlivesRestarts(source, dest, night, file, out, err));
    night.signal(SIGSTOP);
    service->child().signal(SIGKILL);
    ASSERT_TRUE(service->child().waitExit(milliseconds(5000)));
    service.reset(new Service("tvxSyncSvcEmu"));
    ASSERT_TRUE(service->ok());
    night.signal(SIGCONT);
    expectNightWentOnFromTheFile(dest, sourceData, night, file, out, err);
    EXPECT_TRUE(contains(readFile(err), " answers in its place (restarted)")) << readFile(err);
}

// A night whose verification finds differences (the source written
// behind the pass) leaves FILE so that the next night converges: the job
// completed, so FILE records a completed sync, and the same command then
// makes a new pass over the whole range that brings the destination up to
// date and verifies it. The source is written while the job is paused (by
// hand, as a person may), behind the blocks it has written: deterministic
// whatever the machine's speed.
TEST_F(SyncTest, AVerificationThatFoundDifferencesIsFollowedByAPassThatConverges)
{
    TVX_REQUIRE(haveJq(), "jq");
    const size_t length = 8 * kMiB;
    makePair(length, {});
    writeFile(dest, randomBytes(length, 9));  // every block differs: each is read at the rate
    startRig();
    const std::string file = dir.file("sync.resume");
    const std::vector<std::string> args = {"sync", "-s", source, "-d", dest, "--microscan", "-c", "16",
                                           "--verify", "--resume", file, "--json"};

    Child first;
    std::vector<std::string> argv = {binPath(kCtl)};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--max-rate", "2M"});
    ASSERT_TRUE(first.start(argv, dir.file("first.out"), dir.file("first.err")));
    ASSERT_NE("", waitForStatus([](const std::string& s) { return std::stoull(field(s, "WriteLocalSize")) >= 2 * kMiB; },
                                milliseconds(30000), "2 MiB written"));
    ASSERT_EQ("", request("pause"));
    // The first MiB of the source changes behind the pass.
    const std::string changed = randomBytes(kMiB, 11);
    sourceData.replace(0, kMiB, changed);
    writeFile(source, sourceData);
    ASSERT_EQ("", request("resume"));
    int st = 0;
    ASSERT_TRUE(first.waitExit(milliseconds(60000), &st));
    const std::string out = readFile(dir.file("first.out"));
    EXPECT_EQ(3, WEXITSTATUS(st)) << readFile(dir.file("first.err"));
    EXPECT_TRUE(jq(out, ".result == \"differences\" and .verify.differing_blocks == 16 and "
                        ".verify.first_differences[0] == 0"))
        << out;
    bool complete = false;
    EXPECT_EQ(static_cast<long long>(length), resumePoint(file, &complete));
    EXPECT_TRUE(complete) << "a completed job is recorded complete whatever its verification found";

    RunResult r = runProgram(kCtl, args);
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, "records a completed sync: starting a new pass over the whole range")) << r.err;
    EXPECT_TRUE(jq(r.out, ".result == \"verified\" and .resume.resumed_at == 0 and .status.ReadLocalSize == " +
                              std::to_string(length) + " and .status.WriteLocalSize == " + std::to_string(kMiB)))
        << r.out;
    EXPECT_TRUE(readFile(dest) == sourceData) << "the destination differs from the source";
}

// A resume file that records another sync is refused, never ignored; a
// damaged one too; --restart starts over in it.
TEST_F(SyncTest, ResumeFileOfAnotherSyncIsRefused)
{
    makePair(2 * kMiB, {1});
    startRig();
    const std::string file = dir.file("sync.resume");
    RunResult r = runProgram(kCtl, {"sync", "-s", source, "-d", dest, "--resume", file, "--length", "1M"});
    ASSERT_EQ(0, r.exitCode) << r.err;

    r = runProgram(kCtl, {"sync", "-s", source, "-d", dest, "--resume", file});
    EXPECT_EQ(2, r.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, file + " records another sync (the length was 1048576, now 2097152)")) << r.err;
    r = runProgram(kCtl, {"sync", "-s", source, "-d", dest, "--resume", file, "--length", "1M", "--microscan"});
    EXPECT_EQ(2, r.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, "--block-size was 4194304, now 65536")) << r.err;
    EXPECT_EQ("", field(request("status"), "SourceDisk")) << "a refused run set up a job";

    writeFile(file, "tvxSyncCtl checkpoint 1\nsource=" + source + "\n");
    r = runProgram(kCtl, {"sync", "-s", source, "-d", dest, "--resume", file});
    EXPECT_EQ(2, r.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, "is a damaged checkpoint")) << r.err;

    r = runProgram(kCtl, {"sync", "-s", source, "-d", dest, "--resume", file, "--restart"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    bool complete = false;
    EXPECT_EQ(static_cast<long long>(2 * kMiB), resumePoint(file, &complete));
    EXPECT_TRUE(complete);
}

// A point is recorded only after the destination's flush has returned: a
// destination whose write-back fails (a loop device over a device that
// fails every write) never gets a point past the start.
TEST_F(SyncTest, ResumeFileNeverRecordsWhatTheDestinationDidNotKeep)
{
    TVX_REQUIRE(haveNbdFuse(), "root, /dev/fuse, nbdkit and nbdfuse");
    TVX_REQUIRE(haveLoopDevices(), "root and loop devices");
    makePair(4 * kMiB, {});
    NbdFile failing(dir.path(), {"--filter=error", "file", "file=" + dest, "error-pwrite=EIO", "error-pwrite-rate=100%"});
    ASSERT_TRUE(failing.ok());
    LoopDevice loop(failing.path());
    ASSERT_TRUE(loop.ok());
    startRig();
    const std::string file = dir.file("sync.resume");
    RunResult r = runProgram(kCtl, {"sync", "-s", source, "-d", loop.path(), "--resume", file, "--max-rate", "2M"});
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_EQ(0, resumePoint(file)) << readFile(file);
}

// A resume file that cannot be written is found before any job exists, and
// said even with --quiet: the night the file is needed is too late to learn
// that it was never kept.
TEST_F(SyncTest, AResumeFileThatCannotBeWrittenIsAnError)
{
    TVX_REQUIRE(haveJq(), "jq");
    makePair(kMiB, {});
    startRig();
    const std::string ro = dir.file("ro");
    ASSERT_EQ(0, mkdir(ro.c_str(), 0755));
    ASSERT_EQ(0, mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, nullptr)) << std::strerror(errno);
    struct Place {
        const char* what;
        std::string file;
        std::string says;
    } places[] = {
        {"a missing directory", dir.file("missing/sync.resume"), "No such file or directory"},
        {"a read-only file system", ro + "/sync.resume", "Read-only file system"},
    };
    for (const Place& p : places) {
        for (const std::vector<std::string>& output :
             std::vector<std::vector<std::string>>{{}, {"--quiet"}, {"--json"}, {"--quiet", "--json"}}) {
            SCOPED_TRACE(std::string(p.what) + (output.empty() ? "" : " " + output[0]) +
                         (output.size() > 1 ? " " + output[1] : ""));
            std::vector<std::string> args = {"sync", "-s", source, "-d", dest, "--resume", p.file};
            args.insert(args.end(), output.begin(), output.end());
            RunResult r = runProgram(kCtl, args);
            EXPECT_EQ(2, r.exitCode) << r.err;
            EXPECT_TRUE(contains(r.err, "cannot keep the resume file") && contains(r.err, p.says)) << r.err;
            if (contains(args.back(), "json")) {
                EXPECT_TRUE(jq(r.out, ".result == \"refused\" and .exit_code == 2")) << r.out;
            }
            EXPECT_EQ("Free", field(request("status"), "Status")) << "a job was set up";
        }
    }
    umount(ro.c_str());

    // A file system with room for the first point only: the point at the
    // end cannot be recorded, so the completed job is not a success.
    const std::string small = dir.file("small");
    ASSERT_EQ(0, mkdir(small.c_str(), 0755));
    ASSERT_EQ(0, mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k")) << std::strerror(errno);
    writeFile(small + "/filler", std::string(12288, 'f'));  // of 4 pages, 1 stays free
    RunResult r = runProgram(kCtl, {"sync", "-s", source, "-d", dest, "--resume", small + "/sync.resume", "--json",
                                    "--quiet"});
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, "does not record how far this run got") && contains(r.err, "No space left")) << r.err;
    EXPECT_TRUE(jq(r.out, ".exit_code == 1 and .result == \"checkpoint_not_kept\" and .released and "
                          ".status.Status == \"Completed\" and (.resume.kept | not) and "
                          "(.resume.error | test(\"No space\"))"))
        << r.out;
    EXPECT_EQ(0, resumePoint(small + "/sync.resume"));
    umount(small.c_str());
}

// A resume file that a reboot would take away (on a file system in memory,
// or anywhere in /tmp) is warned about, once a run, and the run goes on; one
// on a disk's file system outside /tmp is not. The places outside /tmp are
// mount points in the build tree, mounted in this test's own namespace.
TEST_F(SyncTest, AResumeFileThatDoesNotSurviveARebootIsWarnedAboutOnce)
{
    TVX_REQUIRE(haveLoopDevices(), "root and loop devices");
    TVX_REQUIRE(shell("command -v mkfs.ext4 >/dev/null") == 0, "mkfs.ext4 (e2fsprogs)");
    makePair(4 * kMiB, {1, 40});
    startRig();
    TempDir outside(std::string(TVX_BIN_DIR) + "/..");
    std::vector<std::unique_ptr<Mount>> mounts;
    for (const char* image : {"in.ext4", "out.ext4"}) {
        writeFile(dir.file(image), "");
        ASSERT_EQ(0, truncate(dir.file(image).c_str(), 16 << 20));
        ASSERT_EQ(0, shell("mkfs.ext4 -q -F '" + dir.file(image) + "' >/dev/null 2>&1"));
    }
    mounts.emplace_back(new Mount("-o loop '" + dir.file("in.ext4") + "'", dir.file("ext4")));
    mounts.emplace_back(new Mount("-o loop '" + dir.file("out.ext4") + "'", outside.file("ext4")));
    mounts.emplace_back(new Mount("-t tmpfs tmpfs", outside.file("mem")));
    for (const auto& m : mounts) ASSERT_TRUE(m->ok());
    const struct {
        const char* what;
        std::string file;
        std::string warning;  // "" none
    } places[] = {
        {"tmpfs in /tmp", dir.file("sync.resume"), "is on tmpfs, a file system in memory"},
        {"a disk's file system in /tmp", dir.file("ext4/sync.resume"), "is in /tmp, which systems empty at boot"},
        {"tmpfs elsewhere", outside.file("mem/sync.resume"), "is on tmpfs, a file system in memory"},
        {"a disk's file system elsewhere", outside.file("ext4/sync.resume"), ""},
    };
    for (const auto& p : places) {
        SCOPED_TRACE(p.what);
        writeFile(dest, "");
        ASSERT_EQ(0, truncate(dest.c_str(), 4 * kMiB));
        // The file is written before the job and at its end, at least.
        RunResult r = runProgram(kCtl, {"sync", "-s", source, "-d", dest, "--resume", p.file, "--quiet"});
        EXPECT_EQ(0, r.exitCode) << r.err;
        const std::string said = "tvxSyncCtl: warning: the resume file " + p.file + " ";
        if (p.warning.empty()) {
            EXPECT_FALSE(contains(r.err, "warning")) << r.err;
        } else {
            EXPECT_TRUE(contains(r.err, said + p.warning + ": it does not survive a reboot, after which this sync "
                                                    "starts over at 0"))
                << r.err;
            EXPECT_EQ(r.err.find(said), r.err.rfind(said)) << "said more than once: " << r.err;
        }
        EXPECT_TRUE(contains(readFile(p.file), "complete=yes")) << readFile(p.file);
        // A first run starts at 0; it resumes nothing.
        EXPECT_TRUE(contains(r.out, "\n  resume    starting at 0 of 4.0 MiB (" + p.file + ")\n")) << r.out;
    }
}

// What a run may rely on: a point recorded in the resume file holds only
// for the sync that made it durable, on the disks the file names. Each row
// is a way a run used to end with exit 0 and a destination that differs
// from the source (or to hang); each must now end either with a refusal
// that names the cause, the service's job untouched, or with exit 0 and
// the destination equal to the source. After a refusal the job is ended and
// released by hand, and the same command then brings the destination up
// to date.
TEST_F(SyncTest, AResumeFileNeverMakesASyncSkipAByte)
{
    TVX_REQUIRE(haveJq(), "jq");
    const size_t length = 16 * kMiB;
    const uint64_t half = length / 2;

    struct Row {
        const char* name;
        // Before the run under test: earlier runs, changes to the disks, a
        // job left in the service. `file` is the resume file.
        std::function<void(const std::string& file)> before;
        std::vector<std::string> extra;  // options of the run under test
        bool refused;                    // exit 2 naming `says`; else exit 0
        std::string says;                // a part of standard error
    };
    // A job left in the service as a client killed before its end leaves it:
    // set up with the parameters a sync sends, started or no
    auto leaveJob = [&](uint64_t offset, bool start, bool microscan, uint64_t maxRate = 0) {
        JobParams j;
        j.source = source;
        j.dest = dest;
        j.sourceOffset = j.destOffset = offset;
        j.length = length - offset;
        j.blockSize = 65536;
        j.blockCount = 16;
        j.microscan = microscan;
        j.maxRate = maxRate;
        ASSERT_EQ("", request(setRequest(j)));
        if (start) {
            ASSERT_EQ("", request("start"));
        }
    };
    auto sync = [&](const std::string& file, const std::vector<std::string>& more) {
        std::vector<std::string> args = {"sync", "-s", source, "-d", dest, "-b", "64K", "--resume", file, "--json"};
        args.insert(args.end(), more.begin(), more.end());
        return runProgram(kCtl, args);
    };
    auto changeDest = [&](size_t at, const std::string& bytes) {
        std::string d = readFile(dest);
        d.replace(at, bytes.size(), bytes);
        writeFile(dest, d);
    };
    const std::vector<Row> rows = {
        {"a job of the second half left running, then a new resume file of the whole disk",
         [&](const std::string&) {
             writeFile(dest, std::string(length, '\0'));
             leaveJob(half, true, false, kMiB);  // still running when the run under test asks
         },
         {}, true, "which began at 8.0 MiB of this sync's range, past the point"},
        {"--restart over a job left running that began above changed bytes",
         [&](const std::string& file) {
             ASSERT_EQ(0, sync(file, {}).exitCode);
             changeDest(1 * kMiB, "changed");
             leaveJob(4 * kMiB, true, false, kMiB);  // still running when the run under test asks
         },
         {"--restart"}, true, "--restart never takes a job over"},
        {"a job left running that began past the point the file holds",
         [&](const std::string& file) {
             ASSERT_EQ(0, sync(file, {}).exitCode);
             changeDest(3 * kMiB, "changed");
             // The file as a run interrupted at 2 MiB leaves i
             std::string cp = readFile(file);
             cp.replace(cp.find("done="), std::string::npos, "done=2097152\ncomplete=no\n");
             writeFile(file, cp);
             leaveJob(4 * kMiB, true, false, kMiB);  // still running when the run under test asks
         },
         {}, true, "past the point"},
        {"the destination's symbolic link pointed at another disk of the same size",
         [&](const std::string& file) {
             const std::string d1 = dir.file("d1.img"), d2 = dir.file("d2.img");
             writeFile(d1, std::string(length, '\0'));
             writeFile(d2, std::string(length, '\0'));
             ASSERT_EQ(0, unlink(dest.c_str()));
             ASSERT_EQ(0, symlink(d1.c_str(), dest.c_str()));
             ASSERT_EQ(0, sync(file, {}).exitCode);
             std::string cp = readFile(file);
             cp.replace(cp.find("done="), std::string::npos, "done=12582912\ncomplete=no\n");
             writeFile(file, cp);
             ASSERT_EQ(0, unlink(dest.c_str()));
             ASSERT_EQ(0, symlink(d2.c_str(), dest.c_str()));
         },
         {}, true, "is no longer the destination disk that"},
        {"a job left running on the disk a symbolic link named before it was pointed at another",
         [&](const std::string&) {
             const std::string d1 = dir.file("d1.img"), d2 = dir.file("d2.img");
             writeFile(d1, std::string(length, '\0'));
             writeFile(d2, std::string(length, '\0'));
             ASSERT_EQ(0, unlink(dest.c_str()));
             ASSERT_EQ(0, symlink(d1.c_str(), dest.c_str()));
             leaveJob(0, true, false, kMiB);  // 16 s at its rate
             // The stages open the paths after `start` returns: the link
             // is repointed only once the service holds d1, or the job
             // would be d2's and its takeover right.
             DiskIdentity first;
             std::string why;
             const int fd = open(d1.c_str(), O_RDONLY);
             ASSERT_TRUE(fd >= 0 && identifyDisk(fd, &first, &why)) << why;
             close(fd);
             ASSERT_TRUE(pollUntil([&] { return openIn(service->child().pid(), first); }, milliseconds(10000)))
                 << "the service never opened d1";
             ASSERT_EQ(0, unlink(dest.c_str()));
             ASSERT_EQ(0, symlink(d2.c_str(), dest.c_str()));
         },
         {}, true, "whose disks the service does not have open as the ones"},
        {"a job of this sync left in the service that has ended",
         [&](const std::string&) {
             writeFile(dest, std::string(length, '\0'));
             leaveJob(0, true, false);
             waitFinal(milliseconds(10000));
         },
         {}, false, "which has ended Completed after 16.0 MiB of 16.0 MiB: its outcome is this run's"},
        {"a completed file, then changed bytes on the destination",
         [&](const std::string& file) {
             ASSERT_EQ(0, sync(file, {"--microscan"}).exitCode);
             changeDest(5 * kMiB + 3, "7 bytes");
         },
         {"--microscan"}, false, "records a completed sync: starting a new pass"},
        {"a completed file, then changed bytes on the destination, with --verify",
         [&](const std::string& file) {
             ASSERT_EQ(0, sync(file, {"--microscan"}).exitCode);
             changeDest(5 * kMiB + 3, "7 bytes");
         },
         {"--microscan", "--verify"}, false, "records a completed sync: starting a new pass"},
        {"a completed file, then a changed source",
         [&](const std::string& file) {
             ASSERT_EQ(0, sync(file, {"--microscan"}).exitCode);
             sourceData.replace(9 * kMiB, 4, "new!");
             writeFile(source, sourceData);
         },
         {"--microscan"}, false, "records a completed sync: starting a new pass"},
        {"a job set up but never started",
         [&](const std::string&) { leaveJob(0, false, false); }, {}, false,
         "the job was set up but never started: starting it"},
        {"a file of the previous format, which names its disks by path only",
         [&](const std::string& file) {
             writeFile(dest, std::string(length, '\0'));
             writeFile(file, "tvxSyncCtl checkpoint 1\nsource=" + source + "\ndest=" + dest +
                                 "\nsource-offset=0\ndest-offset=0\nlength=" + std::to_string(length) +
                                 "\nblock-size=65536\nmode=copy\ndone=" + std::to_string(half) + "\ncomplete=no\n");
         },
         {}, false, "did not record which disks it was made on: starting a new pass"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        service.reset();
        emu.reset();
        removePath(dir.file("dest.img"));
        makePair(length, {});
        startRig();
        const std::string file = dir.file("sync.resume");
        removePath(file);
        ASSERT_NO_FATAL_FAILURE(row.before(file));
        const std::string held = request("status");

        RunResult r = sync(file, row.extra);
        if (row.refused) {
            EXPECT_EQ(2, r.exitCode) << r.err;
            EXPECT_TRUE(contains(r.err, row.says)) << r.err;
            // The service's job (if any) untouched; none set up.
            const std::string now = request("status");
            EXPECT_EQ(field(held, "SourceOffset"), field(now, "SourceOffset")) << now;
            EXPECT_EQ(field(held, "Status") == "Free", field(now, "Status") == "Free") << now;
            // Ended and released by hand, the same command brings the
            // destination up to date (a --restart, or the disks the paths
            // name now, start over).
            if (field(now, "Status") != "Free") {
                if (field(now, "Status") == "Running" || field(now, "Status") == "Paused") request("abort");
                waitFinal(milliseconds(10000));
                EXPECT_EQ("", request("release"));
            }
            std::vector<std::string> again = row.extra;
            if (contains(row.says, "no longer")) again.push_back("--restart");
            r = sync(file, again);
        }
        ASSERT_EQ(0, r.exitCode) << r.err << r.out;
        if (!row.refused) {
            EXPECT_TRUE(contains(r.err, row.says)) << r.err;
        }
        EXPECT_TRUE(readFile(dest) == sourceData) << "the destination differs from the source";
        EXPECT_TRUE(jq(r.out, ".resume.kept and (.verify == null or .verify.result == \"equal\")")) << r.out;
        bool complete = false;
        EXPECT_EQ(static_cast<long long>(length), resumePoint(file, &complete));
        EXPECT_TRUE(complete);
        EXPECT_EQ("Free", field(request("status"), "Status"));
    }
}

}  // namespace
