// A sync killed before its end leaves its job to the service, which runs
// it on (at its rate) to its end; a run with the same resume file takes it
// over, running or ended. The rules that decide a takeover are tested as a table in
// resume_rules_test.cpp; their end-to-end rows are in ctl_resume_test.cpp.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/Client.h"
#include "support/Harness.h"
#include "support/Launchers.h"
#include "support/MetricsFile.h"
#include "support/Processes.h"
#include "support/SyncFixture.h"

using namespace tvxtest;
using std::chrono::milliseconds;

namespace {

// A whole copy of `source` to `dest` with --resume `file` at `rate` in
// blocks of 64 KiB × 16 (its output in `out` and `err`), its client killed
// (SIGKILL) once FILE holds a point: its job runs on without it.
void killAfterFirstPoint(const std::string& source, const std::string& dest, const std::string& file,
                         const std::string& rate, const std::string& out, const std::string& err)
{
    Child first;
    ASSERT_TRUE(first.start({binPath(kCtl), "sync", "-s", source, "-d", dest, "--resume", file, "--max-rate", rate,
                             "--quiet", "-b", "64K", "-c", "16"},
                            out, err));
    ASSERT_TRUE(waitForPoint(file, 1)) << readFile(err);
    first.signal(SIGKILL);
    ASSERT_TRUE(first.waitExit(milliseconds(5000)));
}

// The limit needs no client: the job of a sync killed outright (a lost
// session) goes on at its rate to its end, Completed, never left Paused.
TEST_F(SyncTest, AKilledClientsRateLimitedJobRunsOnToItsEnd)
{
    makePair(16 * kMiB, {});
    startRig();
    writeFile(dest, std::string(16 * kMiB, 'd'));

    Child client;
    ASSERT_TRUE(client.start({binPath(kCtl), "sync", "-s", source, "-d", dest, "-b", "1M", "--max-rate", "4M",
                              "--quiet"},
                             dir.file("out"), dir.file("err")));
    ASSERT_NE("", waitForStatus([](const std::string& s) { return field(s, "ReadRemoteSize") != "0"; },
                                milliseconds(30000), "the first read from the source"));
    client.signal(SIGKILL);
    ASSERT_TRUE(client.waitExit(milliseconds(5000)));
    EXPECT_EQ("4194304", field(request("echo"), "MaxRate"));
    bool paused = false;
    const std::string status = waitForStatus(
        [&](const std::string& s) {
            paused = paused || field(s, "Status") == "Paused";
            return field(s, "Status") != "Running";
        },
        milliseconds(30000), "the end of the job");
    EXPECT_FALSE(paused);
    EXPECT_EQ("Completed", field(status, "Status")) << status;
    EXPECT_EQ(sourceData, readFile(dest));
    EXPECT_EQ("", request("release"));
}

// A sync whose client is killed mid-job leaves its job running in the
// service; a run with the same resume file takes that job over to its end
// and records completion; a rerun after that starts a new pass.
TEST_F(SyncTest, ResumeTakesOverTheJobOfAKilledClient)
{
    TVX_REQUIRE(haveJq(), "jq");
    const size_t length = 24 * kMiB;
    makePair(length, {0, 100, 383});
    writeFile(dest, randomBytes(length, 9));  // a whole copy: every block differs
    // The rate limit keeps the job alive past its first resume point (4 s
    // for the range), and holds it to the rate after the client is gone.
    ASSERT_NO_FATAL_FAILURE(startRig());
    const std::string file = dir.file("sync.resume");
    const std::vector<std::string> blocks = {"-b", "64K", "-c", "16"};

    ASSERT_NO_FATAL_FAILURE(
        killAfterFirstPoint(source, dest, file, "6M", dir.file("first.out"), dir.file("first.err")));
    std::string status = request("status");
    ASSERT_EQ("Running", field(status, "Status")) << status;

    std::vector<std::string> args = {"sync", "-s", source, "-d", dest, "--resume", file, "--json"};
    args.insert(args.end(), blocks.begin(), blocks.end());
    RunResult r = runProgram(kCtl, args);
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, "taking over the service's job of this sync")) << r.err;
    EXPECT_FALSE(contains(r.err, "resuming at")) << "the job taken over began at 0: " << r.err;
    EXPECT_TRUE(jq(r.out, ".result == \"completed\" and .released and .resume.resumed_at == 0 and "
                          ".resume.whole_length == " + std::to_string(length)))
        << r.out;
    // The limit shown is the one the service holds the job to (this run
    // asked for none), and the job's time is the service's: 24 MiB at 6 MiB/s
    // take 4 s, of which this run watched the last 2 or so.
    EXPECT_TRUE(contains(r.err, "limit 6.0 MB/s")) << r.err;
    EXPECT_TRUE(jq(r.out, ".seconds >= 3")) << r.out;
    EXPECT_TRUE(readFile(dest) == sourceData) << "the destination differs from the source";
    bool complete = false;
    EXPECT_EQ(static_cast<long long>(length), resumePoint(file, &complete));
    EXPECT_TRUE(complete);

    // A rerun after completion is a new pass over the whole range.
    args = {"sync", "-s", source, "-d", dest, "--resume", file, "--json"};
    args.insert(args.end(), blocks.begin(), blocks.end());
    r = runProgram(kCtl, args);
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(jq(r.out, ".resume.resumed_at == 0 and .status.ReadLocalSize == " + std::to_string(length))) << r.out;
    EXPECT_EQ("", field(request("status"), "SourceDisk")) << "the job was not released";
}

// The time of a job taken over is its own, from its start (the service's
// report) to its final state, by this host's clock: a whole copy held to a
// rate goes on for as long as the rate makes it, though the service's
// UsedSeconds stops once the local read stage, which reads as far ahead as
// its buffers reach (16 MiB here), has read the last block. 32 MiB at
// 4 MiB/s take 8 s.
TEST_F(SyncTest, AJobTakenOverReportsItsWholeTimeAndItsTrueAverage)
{
    TVX_REQUIRE(haveJq(), "jq");
    const size_t length = 32 * kMiB;
    makePair(length, {});
    writeFile(dest, randomBytes(length, 9));
    ASSERT_NO_FATAL_FAILURE(startRig());
    const std::string file = dir.file("sync.resume");
    Child first;
    ASSERT_TRUE(first.start({binPath(kCtl), "sync", "-s", source, "-d", dest, "--resume", file, "--max-rate", "4M",
                             "--quiet"},
                            dir.file("first.out"), dir.file("first.err")));
    ASSERT_TRUE(waitForPoint(file, 1)) << readFile(dir.file("first.err"));
    first.signal(SIGKILL);
    ASSERT_TRUE(first.waitExit(milliseconds(5000)));

    RunResult r = runProgram(kCtl, {"sync", "-s", source, "-d", dest, "--resume", file, "--json"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, "taking over the service's job of this sync")) << r.err;
    EXPECT_TRUE(jq(r.out, ".seconds >= 7 and .seconds < 20 and .status.UsedSeconds < .seconds - 2")) << r.out;
    EXPECT_TRUE(readFile(dest) == sourceData);
}

// A pair's own job that ended after its client was killed (run on to its
// end, or aborted by another client) is taken over by the next run of the
// same resume file, with --quiet as a timer runs it: the takeover is said
// on standard error, and the ended job's bytes count in the summary. A
// completed one is the run's completion (FILE complete, nothing copied
// again); an aborted one lets FILE record the point its buffers allow, and
// the run goes on from there with its own job.
TEST_F(SyncTest, APairTakesOverItsOwnEndedJob)
{
    TVX_REQUIRE(haveJq(), "jq");
    const size_t length = 24 * kMiB;
    const std::vector<std::string> blocks = {"-b", "64K", "-c", "16"};
    for (const char* end : {"Completed", "Aborted"}) {
        SCOPED_TRACE(end);
        service.reset();
        emu.reset();
        makePair(length, {});
        writeFile(dest, randomBytes(length, 5));  // a whole copy: every block differs
        ASSERT_NO_FATAL_FAILURE(startRig());
        const std::string file = dir.file(std::string(end) + ".resume");

        ASSERT_NO_FATAL_FAILURE(
            killAfterFirstPoint(source, dest, file, "8M", dir.file("first.out"), dir.file("first.err")));
        if (std::string(end) == "Aborted") {
            ASSERT_EQ("", request("abort"));
        }
        const std::string ended = waitFinal(milliseconds(30000));
        ASSERT_EQ(end, field(ended, "Status")) << ended;
        const uint64_t endedCopied = std::stoull(field(ended, "WriteLocalSize"));

        std::vector<std::string> args = {"sync", "-s", source, "-d", dest, "--resume", file, "--quiet", "--json"};
        args.insert(args.end(), blocks.begin(), blocks.end());
        RunResult r = runProgram(kCtl, args);
        ASSERT_EQ(0, r.exitCode) << r.err << r.out;
        EXPECT_TRUE(contains(r.err, "tvxSyncCtl: taking over the service's job of this sync, which began at 0 B of "
                                    "24.0 MiB, and which has ended " + std::string(end) + " after ") &&
                    contains(r.err, ": its outcome is this run's"))
            << r.err;
        EXPECT_TRUE(jq(r.out, ".result == \"completed\" and .released and .resume.resumed_at == 0 and .resume.kept"))
            << r.out;
        if (std::string(end) == "Completed") {
            EXPECT_EQ(static_cast<uint64_t>(length), endedCopied);
            EXPECT_TRUE(jq(r.out, ".copied_bytes == " + std::to_string(length) + " and .status.Status == \"Completed\" "
                                  "and .status.WriteLocalSize == " + std::to_string(length)))
                << "the ended job is the run's, and nothing was copied again: " << r.out;
        } else {
            EXPECT_TRUE(jq(r.out, ".copied_bytes == " + std::to_string(endedCopied) + " + .status.WriteLocalSize and "
                                  ".status.SourceOffset > 0"))
                << "the aborted job's bytes count, and the run went on from its point: " << r.out;
        }
        EXPECT_TRUE(readFile(dest) == sourceData) << "the destination differs from the source";
        bool complete = false;
        EXPECT_EQ(static_cast<long long>(length), resumePoint(file, &complete));
        EXPECT_TRUE(complete);
        EXPECT_EQ("Free", field(request("status"), "Status"));
    }
}

}  // namespace

// A run that begins a new pass (no FILE yet, or one of a completed sync) and
// takes over a job of this sync from 0 that was running before it: every
// block that job compared or copied before this run came is part of the
// pass, so the pass began no later than that job (the service's report
// gives its start), never at this run's own start.
TEST_F(SyncTest, ANewPassThatTakesOverARunningJobBeganWithThatJob)
{
    TVX_REQUIRE(haveJq(), "jq");
    const size_t length = 16 * kMiB;
    makePair(length, {});
    writeFile(dest, randomBytes(length, 3));
    ASSERT_NO_FATAL_FAILURE(startRig());
    auto unixNow = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    const double before = unixNow();
    Child first;
    ASSERT_TRUE(first.start({binPath(kCtl), "sync", "-s", source, "-d", dest, "--max-rate", "4M", "--quiet", "-b",
                             "64K", "-c", "16"},
                            dir.file("first.out"), dir.file("first.err")));
    ASSERT_NE("", waitForStatus([](const std::string& s) { return field(s, "ReadRemoteSize") != "0"; },
                                milliseconds(30000), "the first read from the source"));
    first.signal(SIGKILL);
    ASSERT_TRUE(first.waitExit(milliseconds(5000)));
    // This run comes a clear second or more after the job began.
    std::this_thread::sleep_for(milliseconds(1500));
    const double taking = unixNow();

    const std::string file = dir.file("sync.resume");
    const std::string metrics = dir.file("sync.prom");
    RunResult r = runProgram(kCtl, {"sync", "-s", source, "-d", dest, "--resume", file, "--metrics-file", metrics,
                                    "-b", "64K", "-c", "16", "--json"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    ASSERT_TRUE(contains(r.err, "taking over the service's job of this sync, which began at 0 B")) << r.err;
    const std::string samples = parsedMetrics(metrics);
    const std::string passStart = ".[\"tvxsync_last_success_pass_start_timestamp_seconds{pair=" + dest + "}\"]";
    EXPECT_TRUE(jq(samples, passStart + " >= " + std::to_string(before - 1) + " and " + passStart + " < " +
                                std::to_string(taking - 1)))
        << "began " << before << ", taken over " << taking << ": " << samples;
    const std::string text = readFile(file);
    const size_t at = text.find("\npass-start=");
    ASSERT_NE(std::string::npos, at) << text;
    EXPECT_LT(std::stod(text.substr(at + 12)), taking - 1) << text;
    EXPECT_TRUE(readFile(dest) == sourceData);
}
