// tvxSyncCtl's other commands as a user runs them: watch, status --json,
// probe, diff, and the help texts of every command.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/Client.h"
#include "support/Devices.h"
#include "support/Harness.h"
#include "support/Launchers.h"
#include "support/Processes.h"
#include "support/SyncFixture.h"

using namespace tvxtest;
using std::chrono::milliseconds;

namespace {

// `watch` follows a job whose owner releases it as soon as it has ended,
// before the watch's next look: the service's report of the last released
// job tells how it ended, with its final counters.
TEST_F(SyncTest, WatchTellsHowAJobReleasedBetweenTwoLooksEnded)
{
    makePair(4 * kMiB, {1, 5});
    startRig();
    struct Round {
        std::string dest;
        const char* state;
        int exitCode;
    };
    const Round rounds[] = {
        {dest, "Completed", 0}, {dest, "Completed", 0}, {dest, "Completed", 0}, {dir.file("nowhere"), "Failed", 1}};
    int n = 0;
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.state);
        ASSERT_EQ("", request("set -s " + source + " -d " + round.dest + " -l 4M --microscan -c 16"));
        const std::string outFile = dir.file("watch.out." + std::to_string(n));
        const std::string errFile = dir.file("watch.err." + std::to_string(n++));
        Child watch;
        ASSERT_TRUE(watch.start({binPath(kCtl), "watch", "--json"}, outFile, errFile));
        // Its first look has been answered once it shows the job (waiting to
        // start) on its standard error.
        ASSERT_TRUE(pollUntil([&] { return waitForPath(errFile, milliseconds(0)) && !readFile(errFile).empty(); },
                              milliseconds(10000)));
        ASSERT_EQ("", request("start"));
        // As tvxSyncCtl sync does: released the moment it has ended.
        std::string final = waitFinal(milliseconds(30000));
        EXPECT_EQ(round.state, field(final, "Status"));
        ASSERT_EQ("", request("release"));
        int status = 0;
        ASSERT_TRUE(watch.waitExit(milliseconds(10000), &status));
        ASSERT_TRUE(WIFEXITED(status));
        const std::string out = readFile(outFile);
        EXPECT_EQ(round.exitCode, WEXITSTATUS(status)) << out << readFile(errFile);
        EXPECT_TRUE(contains(out, std::string("\"Status\":\"") + round.state + "\"")) << out;
        EXPECT_TRUE(contains(out, "\"ReadLocalSize\":" + field(final, "ReadLocalSize"))) << out;
        EXPECT_TRUE(contains(out, "\"WriteLocalSize\":" + field(final, "WriteLocalSize"))) << out;
    }
}

// `watch` over a restart of the service between two of its looks (stopped
// over it here): the new service knows nothing of the job watched, and its
// report of the job it released last, numbered as the one watched, is
// another job's. The watch says the job went with its service.
TEST_F(SyncTest, WatchTellsARestartedServiceFromTheJobsEnd)
{
    makePair(8 * kMiB, {});
    writeFile(dir.file("other.img"), std::string(kMiB, 'o'));
    startRig();
    ASSERT_EQ("", request("set -s " + source + " -d " + dest + " -l 8M -b 64K -c 16 --max-rate 1048576"));
    ASSERT_EQ("", request("start"));
    const std::string outFile = dir.file("watch.out"), errFile = dir.file("watch.err");
    Child watch;
    ASSERT_TRUE(watch.start({binPath(kCtl), "watch", "--json"}, outFile, errFile));
    ASSERT_TRUE(pollUntil([&] { return waitForPath(errFile, milliseconds(0)) && !readFile(errFile).empty(); },
                          milliseconds(10000)));
    watch.signal(SIGSTOP);
    service->child().signal(SIGKILL);
    ASSERT_TRUE(service->child().waitExit(milliseconds(5000)));
    service.reset(new Service("tvxSyncSvcEmu"));
    ASSERT_TRUE(service->ok());
    // The new service's first job, of another destination, completed and
    // released before the watch looks again.
    ASSERT_EQ("", request("set -s " + source + " -d " + dir.file("other.img") + " -l 1M -b 64K -c 16"));
    ASSERT_EQ("", request("start"));
    ASSERT_EQ("Completed", field(waitFinal(milliseconds(30000)), "Status"));
    ASSERT_EQ("", request("release"));
    watch.signal(SIGCONT);
    int status = 0;
    ASSERT_TRUE(watch.waitExit(milliseconds(10000), &status));
    const std::string out = readFile(outFile), err = readFile(errFile);
    EXPECT_EQ(1, WEXITSTATUS(status)) << out << err;
    EXPECT_TRUE(contains(err, "answers in its place (restarted)")) << err;
    EXPECT_FALSE(contains(out, "\"Status\":\"Completed\"")) << out;
}

// `watch` gives a job's own time, from its start to its end as the
// service's report gives them: a whole copy held to 2 MiB/s takes 4 s for
// 8 MiB, though UsedSeconds stops once the local read stage, 4 MiB ahead
// in its buffers here, has read the last block.
TEST_F(SyncTest, WatchGivesAJobsWholeTime)
{
    TVX_REQUIRE(haveJq(), "jq");
    makePair(8 * kMiB, {});
    startRig();
    ASSERT_EQ("", request("set -s " + source + " -d " + dest + " -l 8M -b 64K -c 64 --max-rate 2097152"));
    ASSERT_EQ("", request("start"));
    const RunResult r = runProgram(kCtl, {"watch", "--json"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(jq(r.out, ".seconds >= 3.5 and .seconds < 15 and .status.UsedSeconds < .seconds - 1")) << r.out;
    ASSERT_EQ("", request("release"));
}

TEST_F(SyncTest, StatusAsJson)
{
    TVX_REQUIRE(haveJq(), "jq");
    service.reset(new Service("tvxSyncSvcEmu"));
    ASSERT_TRUE(service->ok());
    RunResult r = runProgram(kCtl, {"status", "--json"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(jq(r.out, ". == {\"Status\":\"Free\",\"SourceDisk\":\"\",\"DestinationDisk\":\"\",\"SourceOffset\":0,"
                          "\"DestinationOffset\":0,\"Length\":0,\"BlockSize\":65536,\"BlockCount\":16,"
                          "\"AlignSize\":512,\"MicroScan\":false,\"ReadLocalSize\":0,\"SameDataSize\":0,"
                          "\"ReadRemoteSize\":0,\"WriteLocalSize\":0,\"UsedSeconds\":0,\"CurrentSpeed\":0.0,"
                          "\"AverageSpeed\":0.0,\"FailedSectorCount\":0}"))
        << r.out;
    ASSERT_EQ("", request("set -s /dev/a\"b -d /dev/c\\d -l 3G -c 4 --microscan"));
    r = runProgram(kCtl, {"status", "--json"});
    EXPECT_TRUE(jq(r.out, ".Status == \"Ready\" and .SourceDisk == \"/dev/a\\\"b\" and .DestinationDisk == "
                          "\"/dev/c\\\\d\" and .Length == 3221225472 and .BlockCount == 4 and .MicroScan"))
        << r.out;
}

TEST_F(SyncTest, ProbeChecksTheStorageServersDigests)
{
    // 2 MiB in blocks of 4 KiB: windows of 128 blocks from blocks 0, 256
    // and 384 (sectors 0, 2048 and 3072).
    makePair(2 * kMiB, {});
    std::string other = dir.file("other.img");
    writeFile(other, std::string(kMiB, 'o'));
    struct Case {
        const char* name;
        std::vector<std::string> emuOptions;
        std::string path;
        int exitCode;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"honest", {}, source, 0, "PASS"},
        {"a wrong digest served from the cache", {"--lie-sector", "24"}, source, 1,
         "FAIL: the block at sector 24 (bytes 12288 to 16383)"},
        {"a wrong digest in the middle window", {"--lie-sector", std::to_string(300 * 8)}, source, 1,
         "FAIL: the block at sector 2400 "},
        // A refused command is named by its sense, a short one by what came.
        {"a failing command", {"--fail-every", "2"}, source, 1,
         "the digest command for the block at sector 2048 (byte 1048576) failed: CHECK CONDITION, sense key 0x3 "
         "MEDIUM ERROR, ASC 0x11 ASCQ 0x00"},
        {"a short reply", {"--short-every", "2"}, source, 1,
         "the digest command for the block at sector 2048 (byte 1048576) failed: the device sent 1024 of 2048 bytes"},
        {"a disk the server does not export", {}, other, 1,
         "FAIL: compare mode cannot ask the storage server of " + other + " for digests: " + other +
             " is not a SCSI disk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StorageEmu server({source}, c.emuOptions, dir.path());
        ASSERT_TRUE(server.ok());
        RunResult r = runProgram(kCtl, {"probe", "--source", c.path, "--block-size", "4k"});
        EXPECT_EQ(c.exitCode, r.exitCode) << r.err << r.out;
        EXPECT_TRUE(contains(r.out, c.says)) << r.out;
        if (c.exitCode == 0) {
            for (const char* window : {"window from sector 0: 128", "window from sector 2048: 128",
                                       "window from sector 3072: 128"}) {
                EXPECT_TRUE(contains(r.out, window)) << r.out;
            }
        }
    }
    RunResult r = runProgram(kCtl, {"probe", "--source", source, "--block-size", "256k"});
    EXPECT_EQ(2, r.exitCode);
    EXPECT_TRUE(contains(r.err, "multiple of 512 below 256 KiB")) << r.err;
}

// A disk larger than the digest command's 32-bit sectors reach (sparse
// images): the probe says how much of it the digests reach, and its last
// window, just below 2 TiB, is asked at the right sectors (random data
// there, which the emulator digests from a sparse image of 3 TiB). A disk of
// exactly 2 TiB is reached whole.
TEST_F(SyncTest, ProbeOfADiskPastTheDigestsReachSaysHowMuchTheyReach)
{
    const off_t twoTiB = off_t(1) << 41;
    const std::string tail = randomBytes(8 * kMiB, 11);
    const struct {
        const char* what;
        off_t size;
        std::string reach;  // "" none
    } cases[] = {
        {"3 TiB", 3 * (off_t(1) << 40),
         "  the digests reach the first 2.0 TiB (2199023255552 bytes) of its 3.0 TiB: the digest command's sector "
         "numbers have 32 bits, so the last 1.0 TiB (1099511627776 bytes) cannot be compared by digests: a "
         "compare-mode sync copies it whole\n"},
        {"2 TiB", twoTiB, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = dir.file("big.img");
        writeFile(image, "");
        ASSERT_EQ(0, truncate(image.c_str(), c.size));
        const int fd = open(image.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(tail.size()), pwrite(fd, tail.data(), tail.size(), twoTiB - 8 * off_t(kMiB)));
        close(fd);
        StorageEmu server({image}, {}, dir.path());
        ASSERT_TRUE(server.ok());
        RunResult r = runProgram(kCtl, {"probe", "--source", image});
        EXPECT_EQ(0, r.exitCode) << r.err << r.out;
        EXPECT_TRUE(contains(r.out, "  window from sector 4294950912: 128 digests equal\n")) << r.out;
        if (c.reach.empty()) {
            EXPECT_FALSE(contains(r.out, "reach")) << r.out;
        } else {
            EXPECT_TRUE(contains(r.out, c.reach)) << r.out;
            EXPECT_TRUE(contains(r.out, "PASS: the storage server's digests equal the MD5 of the same sectors read "
                                        "here, within the first 2.0 TiB of 3.0 TiB that they reach\n"))
                << r.out;
        }
        removePath(image);
    }
}

TEST(SyncHelp, EveryCommandDocumentsItsOptions)
{
    TVX_REQUIRE_PROGRAM(kCtl);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> mentions;
    };
    const std::vector<Case> cases = {
        {{"sync", "--help"},
         {"--source", "--dest", "--length", "--source-offset", "--dest-offset", "--block-size", "--count", "--align",
          "--microscan", "--verify", "--max-rate", "--quiet", "--json", "Exit status", "130"}},
        {{"watch", "--help"}, {"--quiet", "--json", "Exit status"}},
        {{"probe", "--help"}, {"--source", "--block-size", "Exit status"}},
        {{"diff", "--help"},
         {"--source", "--dest", "--length", "--source-offset", "--dest-offset", "--block-size", "--quiet", "--json",
          "Exit status"}},
        {{"status", "--help"}, {"--json"}},
        {{"--help"}, {"sync", "watch", "probe", "status --json", "set OPTION", "--timeout", "Exit status"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = runProgram(kCtl, c.args);
        EXPECT_EQ(0, r.exitCode);
        for (const std::string& m : c.mentions) EXPECT_TRUE(contains(r.out, m)) << m;
    }
    RunResult r = runProgram(kCtl, {"sync", "--source", "a", "--bogus"});
    EXPECT_EQ(2, r.exitCode);
    EXPECT_TRUE(contains(r.err, "tvxSyncCtl sync: unrecognized option '--bogus'")) << r.err;
    EXPECT_TRUE(contains(r.err, "Try 'tvxSyncCtl sync --help'")) << r.err;
    // The other commands read their options by the same kind of table.
    r = runProgram(kCtl, {"diff", "-s", "a", "-d", "b", "extra"});
    EXPECT_EQ(2, r.exitCode);
    EXPECT_TRUE(contains(r.err, "unexpected argument 'extra'") && contains(r.err, "Try 'tvxSyncCtl diff --help'"))
        << r.err;
    r = runProgram(kCtl, {"watch", "--bogus"});
    EXPECT_EQ(2, r.exitCode);
    EXPECT_TRUE(contains(r.err, "tvxSyncCtl watch: unrecognized option '--bogus'")) << r.err;
}

// 32 blocks of 64 KiB and a short last block of 3 KiB (6 sectors, so that
// the storage server's digest covers it exactly). Changed: the first block,
// two adjacent ones, one in the middle and the short last one.
TEST_F(SyncTest, DiffFindsExactlyWhatASyncWouldCopy)
{
    TVX_REQUIRE(haveJq(), "jq");
    makePair(32 * 65536 + 3072, {0, 5, 6, 20, 32});
    startRig();

    RunResult r = runProgram(kCtl, {"diff", "-s", source, "-d", dest, "--json"});
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_TRUE(jq(r.out, ".result == \"differ\" and .differing_blocks == 5 and .differing_bytes == " +
                              std::to_string(4 * 65536 + 3072) + " and .compared_bytes == " +
                              std::to_string(32 * 65536 + 3072) + " and .snapshot == false"))
        << r.out;
    EXPECT_TRUE(jq(r.out, ".ranges == [{\"offset\":0,\"length\":65536,\"source_byte\":0,\"dest_byte\":0},"
                          "{\"offset\":327680,\"length\":131072,\"source_byte\":327680,\"dest_byte\":327680},"
                          "{\"offset\":1310720,\"length\":65536,\"source_byte\":1310720,\"dest_byte\":1310720},"
                          "{\"offset\":2097152,\"length\":3072,\"source_byte\":2097152,\"dest_byte\":2097152}]"))
        << r.out;
    EXPECT_NE(readFile(dest), sourceData) << "diff wrote to the destination";

    r = runProgram(kCtl, {"diff", "-s", source, "-d", dest});
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_TRUE(contains(r.out, "differ: a sync would copy 5 blocks (259.0 KiB, 265216 bytes) in 4 ranges")) << r.out;
    EXPECT_TRUE(contains(r.out, "128.0 KiB at +327680 (source byte 327680, destination byte 327680)")) << r.out;

    // The sync copies exactly those bytes; afterwards there is nothing.
    r = runProgram(kCtl, {"sync", "-s", source, "-d", dest, "--microscan", "--json"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(jq(r.out, ".status.WriteLocalSize == 265216")) << r.out;
    r = runProgram(kCtl, {"diff", "-s", source, "-d", dest});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(contains(r.out, "equal: 2.0 MiB of " + source + " and " + dest + " compared")) << r.out;
}

// Trouble is exit status 2, whatever kind: nothing to ask, a storage server
// that refuses, a range that does not fit.
TEST_F(SyncTest, DiffWithoutAnAnsweringStorageServerIsTrouble)
{
    makePair(kMiB, {1});
    std::string other = dir.file("other.img");
    writeFile(other, std::string(kMiB, 'o'));
    struct Case {
        const char* name;
        std::vector<std::string> exports;
        std::vector<std::string> emuOptions;
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {"not exported", {other}, {}, {}, "cannot ask the storage server of " + source + " for digests: " + source +
                                              " is not a SCSI disk"},
        {"every command refused", {source}, {"--fail-every", "1"}, {},
         "the storage server of " + source + " did not answer for sectors 0 to 16383: CHECK CONDITION, sense key "
         "0x3 MEDIUM ERROR"},
        {"a range past the destination's end", {source}, {}, {"--dest-offset", "4096"},
         "the range does not fit the destination"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StorageEmu server(c.exports, c.emuOptions, dir.path());
        ASSERT_TRUE(server.ok());
        std::vector<std::string> args = {"diff", "-s", source, "-d", dest};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = runProgram(kCtl, args);
        EXPECT_EQ(2, r.exitCode) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    }
}

// A job of the service that writes the destination (held by a source that
// does not answer) makes diff's figures a snapshot, and it says so.
TEST_F(SyncTest, DiffSaysItsFiguresAreASnapshotWhileAJobWritesTheDestination)
{
    TVX_REQUIRE(haveJq(), "jq");
    TVX_REQUIRE(haveNbdFuse(), "nbdkit and nbdfuse (root, /dev/fuse)");
    makePair(kMiB, {2});
    const std::string control = dir.file("pause.sock");
    NbdFile held(dir.path(), {"--filter=pause", "file", "file=" + source, "pause-control=" + control});
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(waitForPath(control, milliseconds(5000)));
    startServers({source, held.path()});
    ASSERT_TRUE(nbdHold(control, true));
    struct LetGo {
        std::string control;
        ~LetGo() { nbdHold(control, false); }
    } letGo{control};
    ASSERT_EQ("", request("set -s " + held.path() + " -d " + dest + " -l 1M -b 4k -c 4"));
    ASSERT_EQ("", request("start"));
    ASSERT_EQ("Running", field(request("status"), "Status"));

    RunResult r = runProgram(kCtl, {"diff", "-s", source, "-d", dest, "--json"});
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_TRUE(jq(r.out, ".snapshot == true and .differing_blocks == 1")) << r.out;
    r = runProgram(kCtl, {"diff", "-s", source, "-d", dest});
    EXPECT_TRUE(contains(r.err, "a job of the service is writing " + dest + ": these figures are a snapshot")) << r.err;

    ASSERT_EQ("", request("abort"));
    ASSERT_TRUE(nbdHold(control, false));
    waitStatus("Aborted", milliseconds(20000));
}

}  // namespace
