// Compare mode on disks larger than the digests reach (2 TiB of the source,
// the digest command's 32-bit sectors): a range around the reach is
// compared up to it and copied whole past it, in one sync of two jobs, with
// one resume file over both. Sparse images of 2 TiB and a few MiB, random
// data in the range, the real client, service and storage emulator. The
// rules that split the range and take over either part are tables in
// resume_rules_test.cpp.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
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

const uint64_t kReach = uint64_t(1) << 41;
const uint64_t kBlock = 64 * 1024;
// The range: 8 MiB from 4 MiB below the reach on the source, 1 MiB further
// on the destination (the reach lies on the source: the destination's
// offset does not move it).
const uint64_t kSourceOffset = kReach - 4 * kMiB;
const uint64_t kDestOffset = kSourceOffset + kMiB;
const uint64_t kLength = 8 * kMiB;
const uint64_t kLine = kReach - kSourceOffset;  // where the reach lies in the range
// Bytes next to the range on the destination, which no job may touch.
const std::string kFence(4096, 'f');

std::string readAt(const std::string& path, uint64_t offset, size_t length)
{
    std::string data(length, '\0');
    const int fd = open(path.c_str(), O_RDONLY);
    const ssize_t n = fd < 0 ? -1 : pread(fd, &data[0], length, static_cast<off_t>(offset));
    if (fd >= 0) close(fd);
    return n == static_cast<ssize_t>(length) ? data : "";
}

void writeAt(const std::string& path, uint64_t offset, const std::string& data)
{
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(static_cast<ssize_t>(data.size()), pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)));
    close(fd);
}

class PastReachTest : public SyncTest {
protected:
    // Sparse images past 2 TiB: the source with random data in the range,
    // the destination with the same data but in the blocks of 64 KiB listed
    // (counted from the range's start: below 64 on the compared side, from
    // 64 on past the reach), fenced on both sides of its range.
    void makeBigPair(const std::vector<size_t>& changedBlocks, const std::string& name = "")
    {
        source = dir.file(name + "source.img");
        dest = dir.file(name + "dest.img");
        writeFile(source, "");
        writeFile(dest, "");
        ASSERT_EQ(0, truncate(source.c_str(), static_cast<off_t>(kReach + 8 * kMiB)));
        ASSERT_EQ(0, truncate(dest.c_str(), static_cast<off_t>(kReach + 16 * kMiB)));
        sourceData = randomBytes(kLength, 29);
        std::string d = sourceData;
        for (size_t b : changedBlocks) d[b * kBlock + 100] ^= 0x5A;
        writeAt(source, kSourceOffset, sourceData);
        writeAt(dest, kDestOffset - kFence.size(), kFence + d + kFence);
    }

    // Whether the destination's range holds the source's, and nothing next
    // to it has changed.
    void expectRangeEqual()
    {
        EXPECT_TRUE(readAt(dest, kDestOffset, kLength) == sourceData) << "the destination's range differs";
        EXPECT_EQ(kFence, readAt(dest, kDestOffset - kFence.size(), kFence.size()));
        EXPECT_EQ(kFence, readAt(dest, kDestOffset + kLength, kFence.size()));
    }

    // sync of the range in compare mode, with `extra` options.
    std::vector<std::string> syncArgs(const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = {"sync", "-s", source, "-d", dest, "--microscan",
                                         "--source-offset", std::to_string(kSourceOffset),
                                         "--dest-offset", std::to_string(kDestOffset), "-l", "8M"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // The client running that sync as `first`, its output in first.out and
    // first.err.
    void startFirst(Child* first, const std::vector<std::string>& extra)
    {
        std::vector<std::string> argv = syncArgs(extra);
        argv.insert(argv.begin(), binPath(kCtl));
        ASSERT_TRUE(first->start(argv, dir.file("first.out"), dir.file("first.err")));
    }
};

// One sync: the blocks that differ below the reach are found by digests and
// copied, everything past it is copied whole, the bytes past the reach are
// counted apart from the bytes copied for want of a digest (none), and the
// verification reads the whole range. A second run compares the same range
// again: the compared part is equal now, the rest is copied whole again, and
// the summary says why, once.
TEST_F(PastReachTest, ARangeAcrossTheReachIsComparedUpToItAndCopiedWholePastIt)
{
    TVX_REQUIRE(haveJq(), "jq");
    ASSERT_NO_FATAL_FAILURE(makeBigPair({1, 30, 63, 64, 100}));
    ASSERT_NO_FATAL_FAILURE(startRig());

    RunResult r = runProgram(kCtl, syncArgs({"--verify", "--json"}));
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(jq(r.out, ".verify.result == \"equal\" and .verify.compared_bytes == 8388608")) << r.out;
    EXPECT_TRUE(jq(r.out, ".result == \"verified\" and .no_digest_bytes == 0 and .failed_digest_commands == 0 and "
                          ".equal_bytes == 61 * 65536 and .copied_bytes == 3 * 65536 + 4194304 and "
                          ".copied_past_digest_reach_bytes == 4194304 and "
                          ".status.MicroScan == false and .status.SourceOffset == " + std::to_string(kReach) +
                          " and .status.DestinationOffset == " + std::to_string(kDestOffset + kLine) +
                          " and .status.BlockSize == 4194304 and .status.BlockCount == 4"))
        << r.out;
    EXPECT_TRUE(contains(r.err, "tvxSyncCtl: the digests reach the first 2.0 TiB of the source: copying the rest "
                                "(4.0 MiB from source byte 2199023255552) whole, in blocks of 4.0 MiB"))
        << r.err;
    expectRangeEqual();
    EXPECT_EQ("Free", field(request("status"), "Status"));

    r = runProgram(kCtl, syncArgs({"--verify", "--quiet"}));
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(contains(r.out, "Completed and verified: the destination equals the source\n"
                                "  source    " + source + " from byte " + std::to_string(kSourceOffset) + "\n"
                                "  dest      " + dest + " from byte " + std::to_string(kDestOffset) + "\n"
                                "  range     8.0 MiB (8388608 bytes), compare mode, blocks of 64.0 KiB; past the "
                                "digests' reach a whole copy, blocks of 4.0 MiB\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "  equal     4.0 MiB (4194304 bytes), 50.0% of the range: never read from the source\n"
                                "  copied    4.0 MiB (4194304 bytes)\n"
                                "  past 2TiB 4.0 MiB (4194304 bytes) of it copied whole, without digests: the digest "
                                "command's sector numbers have 32 bits and reach only the first 2 TiB of the source\n"
                                "  verified  the destination equals the source over the whole range"))
        << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("past 2TiB", r.out.find("past 2TiB") + 1)) << r.out;
    EXPECT_FALSE(contains(r.out, "no digest")) << r.out;
    expectRangeEqual();
}

// Metrics: the bytes past the reach have their own family, the shipped
// alert on failed digests stays silent for a large disk synced as it
// should be, and no other alert fires for it.
TEST_F(PastReachTest, ALargeDiskSyncedPastTheReachRaisesNoAlert)
{
    TVX_REQUIRE(haveMetricsParser(), "python3-prometheus-client");
    TVX_REQUIRE(haveJq(), "jq");
    TVX_REQUIRE(shell("command -v promtool >/dev/null 2>&1") == 0, "promtool (package prometheus)");
    ASSERT_NO_FATAL_FAILURE(makeBigPair({2, 70}));
    ASSERT_NO_FATAL_FAILURE(startRig());
    const std::string metrics = dir.file("tvxsync.prom");
    RunResult r = runProgram(kCtl, syncArgs({"--quiet", "--metrics-file", metrics}));
    ASSERT_EQ(0, r.exitCode) << r.err;
    const std::string samples = parsedMetrics(metrics);
    const std::string pair = "{pair=" + dest + "}";
    EXPECT_TRUE(jq(samples, ".[\"tvxsync_last_run_copied_past_digest_reach_bytes" + pair + "\"] == 4194304 and "
                            ".[\"tvxsync_last_run_copied_without_digest_bytes" + pair + "\"] == 0 and "
                            ".[\"tvxsync_last_run_copied_bytes" + pair + "\"] == 65536 + 4194304 and "
                            ".[\"tvxsync_last_run_equal_bytes" + pair + "\"] == 63 * 65536 and "
                            ".[\"tvxsync_last_run_success" + pair + "\"] == 1"))
        << samples;

    const std::string test = alertRulesTest(metrics, {});
    ASSERT_FALSE(test.empty());
    writeFile(dir.file("alerts.test.yml"), test);
    std::string out;
    EXPECT_EQ(0, shell("promtool test rules '" + dir.file("alerts.test.yml") + "' 2>&1", &out)) << out << test;
}

// A sync killed in either part leaves that part's job in the service (here
// paused after the kill, so that it is still there); a run with the same
// resume file takes it over, resumes it, and goes on to the range's end.
// Taken over in the compared part, the run sets up the whole copy past the
// reach itself; taken over in the whole copy, it counts the part from where
// that job began, at the reach. Explicit blocks and buffers shape both
// parts, and the resume file holds the whole copy to them.
TEST_F(PastReachTest, AKilledRunsJobOfEitherPartIsTakenOver)
{
    TVX_REQUIRE(haveJq(), "jq");
    const struct {
        const char* part;
        const char* microscan;  // the MicroScan of the job to kill the client in
        std::vector<size_t> changed;
        const char* says;
        uint64_t resumedAt;
    } cases[] = {
        // Every block differs below the reach: the compared part reads all
        // of it at the rate, and is still running when the client is killed.
        {"the compared part", "yes", [] {
             std::vector<size_t> all;
             for (size_t b = 0; b < 128; ++b) all.push_back(b);
             return all;
         }(),
         "taking over the service's job of this sync, which began at 0 B of 8.0 MiB (its part up to the digests' "
         "reach)",
         0},
        {"the whole copy past the reach", "no", {5}, "which began at 4.0 MiB of 8.0 MiB (its whole copy past the "
                                                     "digests' reach)",
         kLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        service.reset();
        emu.reset();
        ASSERT_NO_FATAL_FAILURE(makeBigPair(c.changed, std::string(c.microscan) + "-"));
        ASSERT_NO_FATAL_FAILURE(startRig());
        const std::string file = dir.file(std::string(c.microscan) + ".resume");
        const std::vector<std::string> shape = {"--resume", file, "--max-rate", "2M", "-b", "64K", "-c", "16"};

        std::vector<std::string> quiet = shape;
        quiet.push_back("--quiet");
        Child first;
        ASSERT_NO_FATAL_FAILURE(startFirst(&first, quiet));
        const std::string running = waitForStatus(
            [&](const std::string& s) { return field(s, "MicroScan") == c.microscan && field(s, "ReadRemoteSize") != "0"; },
            milliseconds(30000), std::string("a read from the source in ") + c.part);
        ASSERT_NE("", running) << readFile(dir.file("first.err"));
        first.signal(SIGKILL);
        ASSERT_TRUE(first.waitExit(milliseconds(5000)));
        ASSERT_EQ("", request("pause")) << "the job ended before it could be held";

        std::vector<std::string> again = syncArgs(shape);
        again.push_back("--json");
        RunResult r = runProgram(kCtl, again);
        ASSERT_EQ(0, r.exitCode) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_TRUE(contains(r.err, "the job was paused: resumed it")) << r.err;
        EXPECT_TRUE(jq(r.out, ".result == \"completed\" and .resume.resumed_at == " + std::to_string(c.resumedAt) +
                              " and .copied_past_digest_reach_bytes == 4194304 and .no_digest_bytes == 0 and "
                              ".status.BlockSize == 65536 and .status.BlockCount == 16 and .status.MicroScan == false"))
            << r.out;
        expectRangeEqual();
        bool complete = false;
        EXPECT_EQ(static_cast<long long>(kLength), resumePoint(file, &complete));
        EXPECT_TRUE(complete);
        EXPECT_TRUE(contains(readFile(file), "\npast-reach-block-size=65536\n")) << readFile(file);
        EXPECT_EQ("Free", field(request("status"), "Status"));
    }
}

// A killed run's job of the compared part that ran on to its end,
// Completed, is taken over by the next run of the same resume file (with
// --quiet, as a timer runs it): the takeover is said, FILE records the
// reach, and only the whole copy past it runs; the compared part's bytes
// count in the summary.
TEST_F(PastReachTest, AnEndedJobOfTheComparedPartIsTakenOverAndTheRestCopied)
{
    TVX_REQUIRE(haveJq(), "jq");
    std::vector<size_t> all;
    for (size_t b = 0; b < 64; ++b) all.push_back(b);  // every compared block differs: read at the rate
    ASSERT_NO_FATAL_FAILURE(makeBigPair(all));
    ASSERT_NO_FATAL_FAILURE(startRig());
    const std::string file = dir.file("sync.resume");
    const std::vector<std::string> shape = {"--resume", file, "--max-rate", "4M", "-b", "64K", "-c", "16"};
    Child first;
    ASSERT_NO_FATAL_FAILURE(startFirst(&first, shape));
    ASSERT_NE("", waitForStatus([](const std::string& s) { return field(s, "ReadRemoteSize") != "0"; },
                                milliseconds(30000), "a read from the source in the compared part"))
        << readFile(dir.file("first.err"));
    first.signal(SIGKILL);
    ASSERT_TRUE(first.waitExit(milliseconds(5000)));
    const std::string ended = waitFinal(milliseconds(30000));
    ASSERT_EQ("Completed", field(ended, "Status")) << ended;
    ASSERT_EQ("yes", field(ended, "MicroScan")) << ended;

    std::vector<std::string> again = syncArgs(shape);
    again.push_back("--quiet");
    again.push_back("--json");
    RunResult r = runProgram(kCtl, again);
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, "tvxSyncCtl: taking over the service's job of this sync, which began at 0 B of 8.0 "
                                "MiB (its part up to the digests' reach), and which has ended Completed after 4.0 "
                                "MiB of 4.0 MiB: its outcome is this run's"))
        << r.err;
    EXPECT_TRUE(jq(r.out, ".result == \"completed\" and .released and .resume.resumed_at == 0 and "
                          ".copied_bytes == 8388608 and .copied_past_digest_reach_bytes == 4194304 and "
                          ".status.MicroScan == false and .status.SourceOffset == " + std::to_string(kReach)))
        << "the compared part's job counts, and only the whole copy past the reach ran: " << r.out;
    expectRangeEqual();
    bool complete = false;
    EXPECT_EQ(static_cast<long long>(kLength), resumePoint(file, &complete));
    EXPECT_TRUE(complete);
    EXPECT_EQ("Free", field(request("status"), "Status"));
}

// Two parts with --verify, the compared part of the source written while
// the whole copy past the reach runs (paused by hand: deterministic): the
// verification over the whole range finds the differences (exit 3), FILE
// records the sync complete all the same, and the next run passes over both
// parts again and converges.
TEST_F(PastReachTest, AVerificationThatFoundDifferencesOverBothPartsConverges)
{
    TVX_REQUIRE(haveJq(), "jq");
    ASSERT_NO_FATAL_FAILURE(makeBigPair({3, 40}));
    ASSERT_NO_FATAL_FAILURE(startRig());
    const std::string file = dir.file("sync.resume");
    Child first;
    ASSERT_NO_FATAL_FAILURE(
        startFirst(&first, {"--verify", "--resume", file, "--json", "--max-rate", "1M", "-b", "64K", "-c", "16"}));
    ASSERT_NE("", waitForStatus(
                      [](const std::string& s) { return field(s, "MicroScan") == "no" && field(s, "ReadLocalSize") != "0"; },
                      milliseconds(30000), "the whole copy past the reach"))
        << readFile(dir.file("first.err"));
    ASSERT_EQ("", request("pause"));
    sourceData[2 * kBlock + 7] ^= 0x33;  // below the reach, compared already
    writeAt(source, kSourceOffset, sourceData);
    ASSERT_EQ("", request("resume"));
    int st = 0;
    ASSERT_TRUE(first.waitExit(milliseconds(60000), &st));
    const std::string out = readFile(dir.file("first.out"));
    EXPECT_EQ(3, WEXITSTATUS(st)) << readFile(dir.file("first.err"));
    EXPECT_TRUE(jq(out, ".result == \"differences\" and .verify.compared_bytes == 8388608 and "
                        ".verify.differing_blocks == 1 and .verify.first_differences[0] == " +
                        std::to_string(2 * kBlock + 7)))
        << out;
    bool complete = false;
    EXPECT_EQ(static_cast<long long>(kLength), resumePoint(file, &complete));
    EXPECT_TRUE(complete) << "a completed sync of two parts is recorded complete whatever its verification found";

    RunResult r = runProgram(kCtl, syncArgs({"--verify", "--resume", file, "--json", "-b", "64K", "-c", "16"}));
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, "records a completed sync: starting a new pass over the whole range")) << r.err;
    EXPECT_TRUE(jq(r.out, ".result == \"verified\" and .resume.resumed_at == 0 and "
                          ".copied_past_digest_reach_bytes == 4194304 and .copied_bytes == 4194304 + 65536"))
        << r.out;
    expectRangeEqual();
}

// A run whose compared part ends before its whole copy began (here aborted
// by another client) speaks of the run's range, both parts: the message's
// "of", the summary's range and its words.
TEST_F(PastReachTest, ARunThatEndsInTheComparedPartCountsTheWholeRange)
{
    std::vector<size_t> all;
    for (size_t b = 0; b < 64; ++b) all.push_back(b);  // read at the rate: still running when aborted
    ASSERT_NO_FATAL_FAILURE(makeBigPair(all));
    ASSERT_NO_FATAL_FAILURE(startRig());
    Child first;
    ASSERT_NO_FATAL_FAILURE(startFirst(&first, {"--max-rate", "1M", "-c", "16"}));
    ASSERT_NE("", waitForStatus([](const std::string& s) { return field(s, "WriteLocalSize") != "0"; },
                                milliseconds(30000), "a block copied in the compared part"))
        << readFile(dir.file("first.err"));
    ASSERT_EQ("", request("abort"));
    int st = 0;
    ASSERT_TRUE(first.waitExit(milliseconds(30000), &st));
    const std::string out = readFile(dir.file("first.out"));
    EXPECT_EQ(1, WEXITSTATUS(st)) << readFile(dir.file("first.err"));
    EXPECT_TRUE(contains(out, "Aborted by another client after ")) << out;
    EXPECT_TRUE(contains(out, " of 8.0 MiB\n")) << out;
    EXPECT_TRUE(contains(out, "  range     8.0 MiB (8388608 bytes), compare mode, blocks of 64.0 KiB; past the "
                              "digests' reach a whole copy, blocks of 64.0 KiB\n"))
        << out;
    EXPECT_FALSE(contains(out, "past 2TiB")) << out;
}

// The service killed in the whole copy past the reach: the resume file's
// point lies past the reach, and after a restart of the service the same
// resume file copies only the rest from there; the compared part is not
// compared again.
TEST_F(PastReachTest, ARunResumesPastTheReachWhereTheResumeFileStands)
{
    TVX_REQUIRE(haveJq(), "jq");
    ASSERT_NO_FATAL_FAILURE(makeBigPair({3, 40, 80, 120}));
    ASSERT_NO_FATAL_FAILURE(startRig());
    const std::string file = dir.file("sync.resume");
    const std::vector<std::string> shape = {"--resume", file, "-b", "64K", "-c", "16"};

    // At 1 MiB a second the whole copy lasts four seconds, long enough for a
    // point past the reach.
    std::vector<std::string> limited = shape;
    for (const char* a : {"--max-rate", "1M", "--quiet"}) limited.push_back(a);
    Child first;
    ASSERT_NO_FATAL_FAILURE(startFirst(&first, limited));
    ASSERT_TRUE(waitForPoint(file, static_cast<long long>(kLine + kBlock))) << readFile(dir.file("first.err"));
    service->child().signal(SIGKILL);
    ASSERT_TRUE(first.waitExit(milliseconds(10000)));
    const long long point = resumePoint(file);
    ASSERT_GT(point, static_cast<long long>(kLine));
    ASSERT_LT(point, static_cast<long long>(kLength));

    service.reset(new Service("tvxSyncSvcEmu"));
    ASSERT_TRUE(service->ok());
    std::vector<std::string> again = syncArgs(shape);
    again.push_back("--json");
    RunResult r = runProgram(kCtl, again);
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, "resuming at ")) << r.err;
    const std::string rest = std::to_string(kLength - static_cast<uint64_t>(point));
    EXPECT_TRUE(jq(r.out, ".resume.resumed_at == " + std::to_string(point) + " and .status.MicroScan == false and "
                          ".status.Length == " + rest + " and .copied_past_digest_reach_bytes == " + rest +
                          " and .equal_bytes == 0"))
        << r.out;
    expectRangeEqual();
}

}  // namespace
