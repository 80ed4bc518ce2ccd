// tvxSyncCtl's own commands run as a user runs them: the emulated build
// (tvxSyncCtlEmu) as a child process against tvxSyncSvcEmu and tvxStorageEmu,
// on a terminal and off it, interrupted mid-job, against a busy service, and
// against devices that lie (a destination that drops its writes, a storage
// server with wrong digests).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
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

#include "Checkpoint.h"
#include "DiskIdentity.h"
#include "Job.h"
#include "Progress.h"
#include "Summary.h"
#include "support/Client.h"
#include "support/Devices.h"
#include "support/Harness.h"
#include "support/Launchers.h"
#include "support/Paths.h"
#include "support/Processes.h"

using namespace tvxtest;
using std::chrono::milliseconds;

namespace {

const size_t kMiB = 1 << 20;
// The client built with the emulated SCSI layer, as a user runs it.
const char kCtl[] = "tvxSyncCtlEmu";

class SyncTest : public testing::Test {
protected:
    void SetUp() override
    {
        TVX_REQUIRE_PRIVATE_TMP();
        for (const char* b : {"tvxSyncCtlEmu", "tvxSyncSvcEmu", "tvxStorageEmu"}) {
            TVX_REQUIRE(access(binPath(b).c_str(), X_OK) == 0, std::string("build/bin/") + b);
        }
        removePath(kControlSocket);
    }

    // A source image of random data and a destination equal to it except
    // in the blocks of 64 KiB listed.
    void makePair(size_t bytes, const std::vector<size_t>& changedBlocks)
    {
        source = dir.file("source.img");
        dest = dir.file("dest.img");
        sourceData = randomBytes(bytes, 7);
        writeFile(source, sourceData);
        std::string d = sourceData;
        for (size_t b : changedBlocks) d[b * 65536 + 100] ^= 0x5A;
        writeFile(dest, d);
    }

    // The emulated storage server exporting the source, and the service.
    void startRig(const std::vector<std::string>& emuOptions = {})
    {
        emu.reset(new StorageEmu({source}, emuOptions, dir.path()));
        ASSERT_TRUE(emu->ok()) << readFile(dir.file("emu.err"));
        service.reset(new Service("tvxSyncSvcEmu"));
        ASSERT_TRUE(service->ok());
    }

    // startRig with the source also served through nbdkit's delay filter
    // (4 ms a request: at most about 16 MB/s), at slow->path(): a source
    // that no job reads fast, whatever the machine's speed.
    void startSlowRig()
    {
        emu.reset();   // it holds the served file open
        slow.reset();  // a new one mounts at the same place
        slow.reset(new NbdFile(dir.path(), {"--filter=delay", "file", "file=" + source, "rdelay=4ms"}));
        ASSERT_TRUE(slow->ok());
        emu.reset(new StorageEmu({source, slow->path()}, {}, dir.path()));
        ASSERT_TRUE(emu->ok()) << readFile(dir.file("emu.err"));
        service.reset(new Service("tvxSyncSvcEmu"));
        ASSERT_TRUE(service->ok());
    }

    TempDir dir;
    std::string source, dest, sourceData;
    std::unique_ptr<NbdFile> slow;  // before emu: the emulator goes first
    std::unique_ptr<StorageEmu> emu;
    std::unique_ptr<Service> service;
};

TEST_F(SyncTest, BringsTheDestinationUpToDateVerifiesAndReleases)
{
    TVX_REQUIRE(haveJq(), "jq");
    makePair(4 * kMiB, {3, 17, 40});
    // A name that JSON must escape: a quote, a backslash, UTF-8.
    std::string odd = dir.file("d\"q\\\xc3\xa9.img");
    ASSERT_EQ(0, rename(dest.c_str(), odd.c_str()));
    startRig();

    RunResult r =
        runProgram(kCtl, {"sync", "--source", source, "--dest", odd, "--microscan", "--verify", "--json", "--quiet"});
    ASSERT_EQ(0, r.exitCode) << r.err << r.out;
    EXPECT_EQ("", r.err);
    EXPECT_EQ(sourceData, readFile(odd));
    const std::string length = std::to_string(4 * kMiB), copied = std::to_string(3 * 65536);
    EXPECT_TRUE(jq(r.out, ".result == \"completed\" and .exit_code == 0 and .released == true"
                          " and .verify.result == \"equal\" and .verify.compared_bytes == " + length +
                          " and .status.Status == \"Completed\" and .status.MicroScan == true"
                          " and .status.BlockSize == 65536 and .status.BlockCount == 128"
                          " and .status.Length == " + length + " and .status.WriteLocalSize == " + copied +
                          " and .status.SameDataSize == " + length + " - " + copied +
                          " and .status.DestinationDisk == \"" + dir.path() + "/d\\\"q\\\\\xc3\xa9.img\""))
        << r.out;
    EXPECT_EQ("Free", field(request("status"), "Status"));

    // The text summary of a whole copy of the same pair: blocks of 4 MiB
    // unless the block size is given.
    const std::pair<std::vector<std::string>, std::string> copies[] = {
        {{}, "whole copy, blocks of 4.0 MiB"},
        {{"-b", "64k"}, "whole copy, blocks of 64.0 KiB"},
    };
    for (const auto& c : copies) {
        std::vector<std::string> args = {"sync", "-s", source, "-d", odd, "--quiet"};
        args.insert(args.end(), c.first.begin(), c.first.end());
        r = runProgram(kCtl, args);
        ASSERT_EQ(0, r.exitCode) << r.err;
        EXPECT_TRUE(contains(r.out, "Completed\n")) << r.out;
        EXPECT_TRUE(contains(r.out, c.second)) << r.out;
        EXPECT_TRUE(contains(r.out, "copied    4.0 MiB (4194304 bytes)")) << r.out;
        EXPECT_EQ("Free", field(request("status"), "Status"));
    }
}

TEST_F(SyncTest, RefusesWhatTheServiceCannotRunAndNamesWhy)
{
    makePair(4 * kMiB, {});
    std::string small = dir.file("small.img");
    writeFile(small, std::string(kMiB, 'x'));
    std::string blank = dir.file("a b.img");
    writeFile(blank, "");
    // Sparse: 2 TiB and 4 KiB.
    std::string big = dir.file("big.img");
    writeFile(big, "");
    ASSERT_EQ(0, truncate(big.c_str(), (off_t(1) << 41) + 4096));
    startRig();

    struct Case {
        const char* name;
        std::vector<std::string> extra;  // after --source SOURCE --dest DEST
        std::string source, dest;        // "" keeps the pair
        int exitCode;
        std::string err;
    };
    const std::string longPath = "/" + std::string(300, 'p');
    const std::vector<Case> cases = {
        {"compare mode, 256 KiB blocks", {"--microscan", "-b", "256k"}, "", "", 2, "below 256 KiB"},
        {"compare mode, odd source offset", {"--microscan", "--source-offset", "100", "-l", "4096"}, "", "", 2,
         "is not a multiple of 512"},
        {"compare mode past 2 TiB", {"--microscan", "-l", "4096", "--source-offset", "2199023255040"}, big, "", 2,
         "--microscan reaches only the first 2 TiB (2199023255552 bytes) of the source"},
        {"no buffers", {"-c", "0"}, "", "", 2, "--count must be at least 1"},
        {"alignment 0", {"--align", "0"}, "", "", 2, "--align must be between 1 and 2147483647"},
        {"block size over 2^31", {"-b", "3G"}, "", "", 2, "--block-size must be between 1 and 2147483647"},
        {"buffers beyond memory", {"-c", "4000000000", "-b", "1M"}, "", "", 2,
         "may take at most half of this host's memory"},
        {"not a size", {"-l", "1.5G"}, "", "", 2, "bad --length '1.5G'"},
        {"past the destination", {}, "", small, 2, "does not fit the destination"},
        {"past the source", {"-l", "8M"}, "", "", 2, "does not fit the source"},
        {"a blank in a path", {}, blank, "", 2, "holds a blank or a tab"},
        {"a path over 255 bytes", {}, "", longPath, 2, "at most 255 bytes"},
        {"no such source", {}, dir.file("missing.img"), "", 2, "No such file or directory"},
        {"missing --dest", {}, "", "-", 2, "sync needs --source and --dest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"sync", "--source", c.source.empty() ? source : c.source};
        if (c.dest != "-") {
            args.push_back("--dest");
            args.push_back(c.dest.empty() ? dest : c.dest);
        }
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = runProgram(kCtl, args);
        EXPECT_EQ(c.exitCode, r.exitCode) << r.err;
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        EXPECT_EQ("", r.out);
        EXPECT_EQ("Free", field(request("status"), "Status"));
    }
}

TEST_F(SyncTest, NeverTouchesAJobItDidNotSetUp)
{
    TVX_REQUIRE(haveJq(), "jq");
    makePair(kMiB, {});
    startRig();
    ASSERT_EQ("", request("set --source /dev/other --dest " + dest + " --length 4096"));

    RunResult r = runProgram(kCtl, {"sync", "-s", source, "-d", dest, "--json"});
    EXPECT_EQ(2, r.exitCode);
    EXPECT_TRUE(contains(r.err, "Service is not free, please release it firstly!")) << r.err;
    EXPECT_TRUE(jq(r.out, ".result == \"refused\" and .exit_code == 2 and (has(\"status\") | not)")) << r.out;
    std::string st = request("status");
    EXPECT_EQ("Ready", field(st, "Status"));
    EXPECT_EQ("/dev/other", field(st, "SourceDisk"));

    // watch looks at it without releasing it.
    request("start");  // fails at once: /dev/other does not exist
    waitStatus("Failed", milliseconds(20000));
    r = runProgram(kCtl, {"watch", "--json"});
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_TRUE(jq(r.out, ".result == \"failed\" and .status.SourceDisk == \"/dev/other\"")) << r.out;
    EXPECT_EQ("Failed", field(request("status"), "Status"));
    ASSERT_EQ("", request("release"));

    r = runProgram(kCtl, {"watch"});
    EXPECT_EQ(2, r.exitCode);
    EXPECT_TRUE(contains(r.err, "no job to watch")) << r.err;
}

// The service looks the source's SCSI generic node up in both modes: a
// source without one is refused before set, and the advice to leave out
// --microscan is given only where a whole copy would run.
TEST_F(SyncTest, ASourceWithoutANodeIsRefusedBeforeSetAndAServiceThatIsNotThereReported)
{
    makePair(kMiB, {1});
    // This storage server exports another image: the source has no node.
    std::string other = dir.file("other.img");
    writeFile(other, std::string(kMiB, 'o'));
    emu.reset(new StorageEmu({other}, {}, dir.path()));
    ASSERT_TRUE(emu->ok());
    service.reset(new Service("tvxSyncSvcEmu"));
    ASSERT_TRUE(service->ok());

    RunResult r = runProgram(kCtl, {"sync", "-s", source, "-d", dest, "--verify"});
    EXPECT_EQ(2, r.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, "the source " + source + " has no SCSI generic node: " + source +
                                    " is not a SCSI disk"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "looks its node up for a whole copy too")) << r.err;
    EXPECT_EQ("Free", field(request("status"), "Status"));
    EXPECT_EQ("", field(request("status"), "SourceDisk"));

    service.reset();
    emu.reset();
    emu.reset(new StorageEmu({source}, {}, dir.path()));
    ASSERT_TRUE(emu->ok());
    r = runProgram(kCtl, {"sync", "-s", source, "-d", dest});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_TRUE(contains(r.err, "is tvxSyncSvc running?")) << r.err;
}

// Compare mode is refused before anything is sent when the storage server
// does not answer for the source: not exported, or every command refused.
TEST_F(SyncTest, CompareModeWithoutAnAnsweringStorageServerIsRefusedBeforeSet)
{
    makePair(kMiB, {1});
    std::string other = dir.file("other.img");
    writeFile(other, std::string(kMiB, 'o'));
    service.reset(new Service("tvxSyncSvcEmu"));
    ASSERT_TRUE(service->ok());
    struct Case {
        const char* name;
        std::vector<std::string> exports;
        std::vector<std::string> emuOptions;
        std::string why;
        bool wholeCopyWouldRun;
    };
    const Case cases[] = {
        {"not exported", {other}, {}, source + " is not a SCSI disk", false},
        {"every command refused", {source}, {"--fail-every", "1"},
         "the digest command failed: CHECK CONDITION, sense key 0x3 MEDIUM ERROR", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StorageEmu server(c.exports, c.emuOptions, dir.path());
        ASSERT_TRUE(server.ok());
        RunResult r = runProgram(kCtl, {"sync", "-s", source, "-d", dest, "--microscan"});
        EXPECT_EQ(2, r.exitCode) << r.err;
        EXPECT_TRUE(contains(r.err, "compare mode needs the storage server's digests of " + source + ", but " + c.why))
            << r.err;
        EXPECT_EQ(c.wholeCopyWouldRun, contains(r.err, "tvxSyncCtl probe --source " + source)) << r.err;
        EXPECT_EQ(c.wholeCopyWouldRun, contains(r.err, "leave out --microscan to copy every block")) << r.err;
        EXPECT_EQ(!c.wholeCopyWouldRun, contains(r.err, "a whole copy needs a SCSI generic node of the source too"))
            << r.err;
        // Nothing was set: the service never saw the job.
        std::string status = request("status");
        EXPECT_EQ("Free", field(status, "Status"));
        EXPECT_EQ("", field(status, "SourceDisk"));
    }
}

// A partition has a node a whole copy can use, but no digests compare mode
// could trust: compare mode is refused with the advice, a whole copy runs.
TEST_F(SyncTest, APartitionIsASourceForAWholeCopyOnly)
{
    TVX_REQUIRE(haveLoopDevices(), "loop devices (root, /dev/loop-control)");
    makePair(2 * kMiB, {1});
    writeFile(dir.file("disk.img"), std::string(kMiB, '\0') + sourceData);
    LoopDevice disk(dir.file("disk.img"));
    ASSERT_TRUE(disk.ok());
    const std::string part = disk.addPartition(1, kMiB, 2 * kMiB);
    ASSERT_NE("", part);
    emu.reset(new StorageEmu({part}, {}, dir.path()));
    ASSERT_TRUE(emu->ok());
    service.reset(new Service("tvxSyncSvcEmu"));
    ASSERT_TRUE(service->ok());

    RunResult r = runProgram(kCtl, {"sync", "-s", part, "-d", dest, "--microscan"});
    EXPECT_EQ(2, r.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, part + " is a partition")) << r.err;
    EXPECT_TRUE(contains(r.err, "leave out --microscan to copy every block")) << r.err;
    r = runProgram(kCtl, {"sync", "-s", part, "-d", dest, "--verify"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(readFile(dest) == sourceData);
}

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

// A compare-mode sync whose storage server answers no digest copies every
// block and says so: the summary and --json name the bytes copied without
// a comparison.
TEST_F(SyncTest, TheSummaryNamesTheBytesCopiedWithoutADigest)
{
    makePair(2 * kMiB, {1});
    // Every second command fails: the check before set (command 1) is
    // answered, the job's first (2, for the window from block 0) fails, so
    // block 0 is copied unjudged, and block 1's own window (3) is answered.
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        service.reset();
        emu.reset();
        startRig({"--fail-every", "2"});
        std::vector<std::string> args = {"sync", "-s", source, "-d", dest, "--microscan", "--verify", "-q"};
        if (json) args.push_back("--json");
        RunResult r = runProgram(kCtl, args);
        EXPECT_EQ(0, r.exitCode) << r.err;
        if (json) {
            EXPECT_TRUE(contains(r.out, "\"no_digest_bytes\":65536,\"failed_digest_commands\":1")) << r.out;
        } else {
            EXPECT_TRUE(contains(r.out, "  no digest 64.0 KiB (65536 bytes) of it copied without a comparison")) << r.out;
        }
    }
}

// A failed job's message quotes the cause line the service logged for that
// job, not an earlier job's: two destinations on a full filesystem fail in
// turn, each message naming its own.
TEST_F(SyncTest, AFailedJobQuotesItsCauseFromTheLog)
{
    TVX_REQUIRE(haveJq(), "jq");
    makePair(kMiB, {});
    const std::string full = dir.file("full");
    ASSERT_EQ(0, shell("mkdir '" + full + "' && mount -t tmpfs -o size=64k tmpfs '" + full + "'"));
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{full};
    startRig();
    enableLog();
    for (const char* name : {"first.img", "second.img"}) {
        SCOPED_TRACE(name);
        const std::string target = full + "/" + name;
        writeFile(target, "");
        ASSERT_EQ(0, truncate(target.c_str(), kMiB));  // sparse: it fits until it is written
        RunResult r = runProgram(kCtl, {"sync", "-s", source, "-d", target, "--json"});
        const std::string cause = "Job failed: cannot write destination disk " + target +
                                  " at byte 0: No space left on device (errno=28).";
        EXPECT_EQ(1, r.exitCode) << r.err;
        EXPECT_TRUE(contains(r.err, "the service's log says: " + cause + "\n")) << r.err;
        EXPECT_TRUE(jq(r.out, ".result == \"failed\" and .released and (.message | endswith(\"" + cause + "\"))"))
            << r.out;
        EXPECT_EQ("Free", field(request("status"), "Status"));
    }
}

TEST_F(SyncTest, VerifyFindsWhatTheDestinationDidNotKeep)
{
    TVX_REQUIRE(haveNbdFuse(), "root, /dev/fuse, nbdkit and nbdfuse");
    TVX_REQUIRE(haveJq(), "jq");
    makePair(2 * kMiB, {});
    startRig();
    // A destination that takes every write and keeps none: reads are zero.
    NbdFile sink(dir.path(), {"null", "size=2M"});
    ASSERT_TRUE(sink.ok());

    RunResult r = runProgram(kCtl, {"sync", "-s", source, "-d", sink.path(), "-b", "64k", "--verify", "--json"});
    EXPECT_EQ(3, r.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, "verification found 32 blocks that differ")) << r.err;
    EXPECT_TRUE(jq(r.out, ".status.Status == \"Completed\" and .verify.result == \"differ\""
                          " and .verify.differing_blocks == 32 and (.verify.first_differences | length) == 10"
                          " and .verify.first_differences[1] >= 65536 and .verify.first_differences[1] < 131072"))
        << r.out;
}

TEST_F(SyncTest, ShowsProgressOnATerminalAndInPlainLines)
{
    makePair(16 * kMiB, {5});
    // 16 KiB blocks: a digest command covers 2 MiB and takes 150 ms, so the
    // job runs for over a second.
    startRig({"--delay-ms", "150"});
    const std::vector<std::string> args = {"sync", "-s", source, "-d", dest, "--microscan", "-b", "16k"};

    // On a terminal: one line redrawn in place.
    std::string screen;
    int status = 0;
    bool exited = false;
    {
        PseudoTerminal pty;
        ASSERT_TRUE(pty.ok());
        winsize ws{};
        ws.ws_col = 200;
        ws.ws_row = 24;
        ASSERT_EQ(0, ioctl(pty.master(), TIOCSWINSZ, &ws));
        std::vector<std::string> argv = {binPath(kCtl)};
        argv.insert(argv.end(), args.begin(), args.end());
        Child child;
        ASSERT_TRUE(child.start(argv, dir.file("out"), pty.slavePath()));
        // Read while it runs, so that a full terminal buffer never holds it,
        // and after it has exited until nothing more comes.
        pollUntil(
            [&] {
                std::string got = pty.readSome(milliseconds(50));
                if (!got.empty()) {
                    screen += got;
                    return false;
                }
                if (exited) return true;
                exited = child.waitExit(milliseconds(0), &status);
                return false;
            },
            milliseconds(60000), milliseconds(0));
    }
    ASSERT_TRUE(exited);
    EXPECT_EQ(0, WEXITSTATUS(status)) << screen;
    size_t first = screen.find("\rRunning");
    size_t last = screen.find("\rCompleted 100.0%");
    ASSERT_NE(std::string::npos, first) << screen;
    ASSERT_NE(std::string::npos, last) << screen;
    std::string redraws = screen.substr(first, last - first);
    EXPECT_EQ(std::string::npos, redraws.find('\n')) << "the line was not redrawn in place:\n" << screen;
    EXPECT_NE(std::string::npos, redraws.find("\rRunning", 1)) << screen;
    for (const char* part : {"%", " of 16.0 MiB", "MB/s now", "MB/s avg", "s left", "equal ", "copied ",
                             "\x1b[K"}) {
        EXPECT_TRUE(contains(redraws, part)) << part << " missing in:\n" << screen;
    }
    EXPECT_TRUE(contains(readFile(dir.file("out")), "Completed\n"));

    // Not a terminal: plain lines, no carriage returns or escapes.
    writeFile(dest, std::string(16 * kMiB, 'd'));
    RunResult r = runProgram(kCtl, args);
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find_first_of("\r\x1b")) << r.err;
    EXPECT_EQ(0u, r.err.find("Running ")) << r.err;
    EXPECT_TRUE(contains(r.err, "\nCompleted 100.0%  16.0 of 16.0 MiB")) << r.err;
    EXPECT_EQ('\n', r.err.back());

    // --quiet: the summary alone.
    r = runProgram(kCtl, {"sync", "-s", source, "-d", dest, "--quiet"});
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("", r.err);
    EXPECT_TRUE(contains(r.out, "Completed\n"));
}

TEST_F(SyncTest, AnInterruptAbortsTheJobWaitsForItAndReleases)
{
    makePair(16 * kMiB, {});
    startRig({"--delay-ms", "200"});
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        std::vector<std::string> argv = {binPath(kCtl), "sync", "-s", source, "-d",
                                         dest, "--microscan", "-b", "16k", "--verify"};
        Child child;
        ASSERT_TRUE(child.start(argv, dir.file("out"), dir.file("err")));
        waitForStatus(
            [](const std::string& s) { return field(s, "Status") == "Running" && field(s, "ReadLocalSize") != "0"; },
            milliseconds(20000), "a running job that has read");
        child.signal(sig);
        int status = 0;
        ASSERT_TRUE(child.waitExit(milliseconds(30000), &status));
        ASSERT_TRUE(WIFEXITED(status));
        std::string out = readFile(dir.file("out")), err = readFile(dir.file("err"));
        EXPECT_EQ(130, WEXITSTATUS(status)) << err << out;
        EXPECT_TRUE(contains(err, "interrupted: aborting the job")) << err;
        EXPECT_TRUE(contains(out, "Interrupted: the job was aborted after")) << out;
        EXPECT_EQ("Free", field(request("status"), "Status"));
    }
}

TEST_F(SyncTest, AnAbortAfterTheLastBlockEndsCompleted)
{
    TVX_REQUIRE(haveNbdFuse(), "root, /dev/fuse, nbdkit and nbdfuse");
    makePair(kMiB, {});
    startRig();
    // A destination whose flush takes 3 s: the job has handed out its last
    // block and waits in the final fdatasync when the interrupt comes.
    std::string image = dir.file("slowflush.img");
    writeFile(image, std::string(kMiB, '\0'));
    std::string script = dir.file("slowflush.sh");
    writeFile(script, "#!/bin/bash\n"
                      "img='" + image + "'\n"
                      "case \"$1\" in\n"
                      "  get_size) stat -c %s \"$img\" ;;\n"
                      "  can_write|can_flush) exit 0 ;;\n"
                      "  flush) sleep 3 ;;\n"
                      "  pread) dd if=\"$img\" skip=$4 count=$3 iflag=skip_bytes,count_bytes status=none ;;\n"
                      "  pwrite) dd of=\"$img\" seek=$4 oflag=seek_bytes conv=notrunc status=none ;;\n"
                      "  *) exit 2 ;;\n"
                      "esac\n");
    chmod(script.c_str(), 0755);
    NbdFile slowFlush(dir.path(), {"sh", script});
    ASSERT_TRUE(slowFlush.ok());
    enableLog();

    Child child;
    ASSERT_TRUE(child.start({binPath(kCtl), "sync", "-s", source, "-d", slowFlush.path()}, dir.file("out"),
                            dir.file("err")));
    const std::string length = std::to_string(kMiB);
    waitField("WriteLocalSize", length, milliseconds(30000));
    ASSERT_EQ("Running", field(request("status"), "Status"));
    child.signal(SIGINT);
    int status = 0;
    ASSERT_TRUE(child.waitExit(milliseconds(30000), &status));
    std::string out = readFile(dir.file("out"));
    EXPECT_EQ(0, WEXITSTATUS(status)) << readFile(dir.file("err"));
    EXPECT_TRUE(contains(out, "Completed before the abort took effect")) << out;
    EXPECT_FALSE(contains(logText(), "Job aborted")) << "an abort that did not end the job has a cause line";
    EXPECT_EQ(sourceData, readFile(image));
    EXPECT_EQ("Free", field(request("status"), "Status"));
}

TEST_F(SyncTest, ARefusedReleaseIsRetriedUntilTheStagesHaveStopped)
{
    TVX_REQUIRE(haveLoopDevices(), "root and loop devices");
    makePair(2 * kMiB, {0});
    // The destination takes no writes (a read-only loop device), so the job
    // fails at its first copied block. The storage server answers the
    // client's check and the job's first digest command (blocks 0 to 127)
    // and holds the next: with 200 buffers
    // the compare stage is already waiting for blocks 128 on when the job
    // fails, and the service refuses to release it while a stage still runs.
    LoopDevice readOnly(dest, true);
    ASSERT_TRUE(readOnly.ok());
    startRig({"--stall-after", "2"});

    Child child;
    ASSERT_TRUE(child.start({binPath(kCtl), "sync", "-s", source, "-d", readOnly.path(), "--microscan",
                             "-b", "4k", "-c", "200"},
                            dir.file("out"), dir.file("err")));
    pollUntil([&] { return contains(readFile(dir.file("err")), "still stopping the job; retrying the release"); },
              milliseconds(20000), milliseconds(20));
    std::string err = readFile(dir.file("err"));
    ASSERT_TRUE(contains(err, "still stopping the job; retrying the release")) << err;
    emu->child().signal(SIGUSR1);  // the held digests go out; the stage ends
    int status = 0;
    ASSERT_TRUE(child.waitExit(milliseconds(30000), &status));
    err = readFile(dir.file("err"));
    std::string out = readFile(dir.file("out"));
    EXPECT_EQ(1, WEXITSTATUS(status)) << err;
    EXPECT_FALSE(contains(err, "not released")) << err;
    EXPECT_TRUE(contains(out, "Failed after")) << out;
    EXPECT_EQ("Free", field(request("status"), "Status"));
}

// The service holds the job to --max-rate: a whole copy of 16 MiB at
// 4 MiB/s reads its four blocks of 4 MiB a second apart, shows Running
// throughout (never Paused), and echo shows the limit while the job exists.
TEST_F(SyncTest, MaxRateHoldsTheSourceReadsUnderTheRate)
{
    TVX_REQUIRE(haveJq(), "jq");
    makePair(16 * kMiB, {});
    startRig();
    writeFile(dest, std::string(16 * kMiB, 'd'));

    Child client;
    ASSERT_TRUE(client.start({binPath(kCtl), "sync", "-s", source, "-d", dest, "--max-rate", "4M", "--json"},
                             dir.file("out"), dir.file("err")));
    std::string states, rate;
    pollUntil(
        [&] {
            const std::string state = field(request("status"), "Status");
            if (!contains(states, state + " ")) states += state + " ";
            const std::string echo = request("echo");
            if (field(echo, "SourceDisk") == source) rate = field(echo, "MaxRate");
            return !client.running();
        },
        milliseconds(60000), milliseconds(50));
    int status = 0;
    ASSERT_TRUE(client.waitExit(milliseconds(10000), &status));
    const std::string out = readFile(dir.file("out"));
    ASSERT_EQ(0, WEXITSTATUS(status)) << readFile(dir.file("err"));
    EXPECT_TRUE(contains(states, "Running ")) << states;
    EXPECT_FALSE(contains(states, "Paused")) << states;
    EXPECT_EQ("4194304", rate);
    // The four reads start at 0, 1, 2 and 3 s.
    EXPECT_TRUE(jq(out, ".status.ReadRemoteSize == 16777216 and .seconds >= 2.5")) << out;
    EXPECT_EQ(sourceData, readFile(dest));

    // Compare mode reads nothing from the source when the disks are equal,
    // so the limit never holds it: at 64 KiB/s the range itself would take
    // over four minutes.
    RunResult r = runProgram(kCtl, {"sync", "-s", source, "-d", dest, "--microscan", "--max-rate", "64K", "--json"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(jq(r.out, ".status.ReadRemoteSize == 0 and .seconds < 60")) << r.out;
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

// An interrupt while the limit holds the next read for a long time (blocks
// of 1 MiB at 1 KiB/s: 1024 s each) ends the job as aborted without waiting
// for it: the remote read stage gives up the wait and reads the blocks
// already on their way at the device's speed, and the abort ends the job
// after them, as in a job without a limit.
TEST_F(SyncTest, AnAbortDoesNotWaitForTheRateLimit)
{
    TVX_REQUIRE(haveJq(), "jq");
    makePair(16 * kMiB, {});
    startRig();
    writeFile(dest, std::string(16 * kMiB, 'd'));

    Child client;
    ASSERT_TRUE(client.start({binPath(kCtl), "sync", "-s", source, "-d", dest, "-b", "1M", "-c", "4", "--max-rate",
                              "1K", "--json"},
                             dir.file("out"), dir.file("err")));
    // The first block is read at once; the next waits.
    ASSERT_NE("", waitField("ReadRemoteSize", std::to_string(kMiB), milliseconds(30000)));
    client.signal(SIGINT);
    int status = 0;
    ASSERT_TRUE(client.waitExit(milliseconds(30000), &status)) << "the abort waited for the rate limit";
    const std::string out = readFile(dir.file("out"));
    EXPECT_EQ(130, WEXITSTATUS(status)) << readFile(dir.file("err"));
    EXPECT_TRUE(jq(out, ".result == \"interrupted\" and .released and .status.Status == \"Aborted\" and "
                        ".status.WriteLocalSize < 16777216"))
        << out;
    // What was written is the source's data, from the start.
    const size_t at = out.find("\"WriteLocalSize\":");
    ASSERT_NE(std::string::npos, at) << out;
    const size_t written = std::stoull(out.substr(at + std::strlen("\"WriteLocalSize\":")));
    EXPECT_GE(written, kMiB);
    EXPECT_TRUE(readFile(dest).compare(0, written, sourceData, 0, written) == 0);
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

// The client's own limit checks and the service's set agree on every
// boundary: a job the client refuses is one the service refuses too, and
// the other way round.
TEST(SyncLimits, TheClientRefusesExactlyWhatTheServiceRefuses)
{
    TVX_REQUIRE_PRIVATE_TMP();
    Service svc("tvxSyncSvc");
    ASSERT_TRUE(svc.ok());
    const uint64_t twoTiB = uint64_t(1) << 41;
    const uint64_t mem = physicalMemory();
    auto job = [](std::function<void(JobParams&)> change) {
        JobParams s;
        s.source = "/dev/src";
        s.dest = "/dev/dst";
        s.length = 1 << 20;
        change(s);
        return s;
    };
    const std::vector<JobParams> cases = {
        job([](JobParams&) {}),
        job([](JobParams& s) { s.alignSize = 0; }),
        job([](JobParams& s) { s.alignSize = 1; }),
        job([](JobParams& s) { s.alignSize = 0x80000000u; }),
        job([](JobParams& s) { s.blockSize = 0; }),
        job([](JobParams& s) { s.blockSize = 1; }),
        job([](JobParams& s) { s.blockSize = 0x80000000u; }),
        job([](JobParams& s) { s.blockCount = 0; }),
        job([](JobParams& s) { s.blockCount = 1; }),
        job([&](JobParams& s) { s.blockCount = static_cast<uint32_t>(std::min<uint64_t>(mem / (65536 + 512) + 1, UINT32_MAX)); }),
        // Just over half of the memory.
        job([&](JobParams& s) { s.blockCount = static_cast<uint32_t>(std::min<uint64_t>(mem / 2 / (65536 + 512) + 1, UINT32_MAX)); }),
        job([](JobParams& s) { s.sourceOffset = INT64_MAX - s.length; }),
        job([](JobParams& s) { s.sourceOffset = INT64_MAX - s.length + 1; }),
        job([](JobParams& s) { s.destOffset = INT64_MAX - s.length + 1; }),
        job([](JobParams& s) { s.microscan = true; s.sourceOffset = 512; }),
        job([](JobParams& s) { s.microscan = true; s.sourceOffset = 513; }),
        job([](JobParams& s) { s.microscan = true; s.destOffset = 513; }),
        job([](JobParams& s) { s.microscan = true; s.blockSize = 511 * 512; }),
        job([](JobParams& s) { s.microscan = true; s.blockSize = 512 * 512; }),
        job([](JobParams& s) { s.microscan = true; s.blockSize = 1000; }),
        job([&](JobParams& s) { s.microscan = true; s.sourceOffset = twoTiB - s.length; }),
        job([&](JobParams& s) { s.microscan = true; s.sourceOffset = twoTiB - s.length + 512; }),
        job([&](JobParams& s) { s.sourceOffset = twoTiB; }),
    };
    for (const JobParams& s : cases) {
        std::string request_ = setRequest(s);
        SCOPED_TRACE(request_);
        std::string client = brokenLimit(s, mem);
        std::string reply = request(request_);
        EXPECT_EQ(client.empty(), reply.empty()) << "client: " << client << "\nservice: " << reply;
        if (!reply.empty()) {
            EXPECT_EQ("Incorrect parameters!", reply);
            // A refused set leaves its values (compare mode too) in the
            // service: a good set and a release restore the defaults.
            EXPECT_EQ("", request(setRequest(job([](JobParams&) {}))));
        }
        EXPECT_EQ("", request("release"));
    }
}

// The time left under a limit: a whole copy reads every block from the
// source, so it goes no faster than the limit, whatever its average says in
// its first moments (when the buffers filled at once count); compare mode
// reads only the blocks that differ, so its average stands.
TEST(SyncProgress, AWholeCopysTimeLeftIsReckonedAtItsLimitAtMost)
{
    struct Case {
        bool microscan;
        double average;  // MB/s
        uint64_t maxRate;
        double secondsLeft;
    } cases[] = {
        {false, 1600, 60 << 20, 590.0 / 60},  // early: the buffers count
        {false, 40, 60 << 20, 590.0 / 40},    // slower than the limit
        {false, 1600, 0, 590.0 / 1600},
        {true, 1600, 60 << 20, 590.0 / 1600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.microscan << " " << c.average << " " << c.maxRate);
        JobStatus st;
        st.state = JobState::Running;
        st.length = 600 * kMiB;
        st.readLocalSize = 10 * kMiB;
        st.averageSpeed = c.average;
        st.microscan = c.microscan;
        EXPECT_NEAR(c.secondsLeft, jobFigures(st, "Running", -1, c.maxRate).secondsLeft, 1e-9);
    }
}

TEST(SyncProgress, ALineFitsTheTerminalByLeavingOutTheLeastUsefulFields)
{
    ProgressFigures f;
    f.label = "Running";
    f.done = 3 << 20;
    f.total = 16 << 20;
    f.currentMBs = 10.9;
    f.averageMBs = 12.5;
    f.secondsLeft = 65;
    f.extras = {{"equal 2.0 MiB", 2}, {"copied 16.0 KiB", 3}, {"limit 8.0 MB/s", 0}};
    const std::string full = "Running    18.8%  3.0 of 16.0 MiB  10.9 MB/s now  12.5 MB/s avg  1m05s left"
                             "  equal 2.0 MiB  copied 16.0 KiB  limit 8.0 MB/s";
    EXPECT_EQ(full, progressText(f, 0));
    EXPECT_EQ(full, progressText(f, full.size() + 1));
    struct Case {
        size_t width;
        std::string line;
    };
    const std::vector<Case> cases = {
        {full.size(), "Running    18.8%  3.0 of 16.0 MiB  10.9 MB/s now  12.5 MB/s avg  1m05s left"
                      "  equal 2.0 MiB  copied 16.0 KiB"},
        {80, "Running    18.8%  3.0 of 16.0 MiB  10.9 MB/s now  1m05s left  copied 16.0 KiB"},
        {60, "Running    18.8%  3.0 of 16.0 MiB  1m05s left"},
        {40, "Running    18.8%  3.0 of 16.0 MiB"},
        {20, "Running    18.8%"},
        {10, "Running  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        std::string line = progressText(f, c.width);
        EXPECT_EQ(c.line, line);
        EXPECT_LT(line.size(), c.width);
    }
}

TEST_F(SyncTest, AWholeCopyStaysOneAfterARefusedCompareModeSet)
{
    makePair(kMiB, {2});
    startRig();
    // Each time a set is refused (blocks of 1 MiB are too large for compare
    // mode), but it leaves compare mode on in the Free service. A whole copy
    // in blocks compare mode takes is set up in compare mode first; one in
    // the default blocks of 4 MiB is refused first.
    for (const char* block : {"64k", ""}) {
        SCOPED_TRACE(std::string("block size ") + block);
        ASSERT_EQ("Incorrect parameters!", request("set --microscan -b 1M"));
        ASSERT_EQ("yes", field(request("echo"), "MicroScan"));

        std::vector<std::string> args = {"sync", "-s", source, "-d", dest, "--quiet"};
        if (*block != '\0') args.insert(args.end(), {"-b", block});
        writeFile(dest, std::string(kMiB, '\0'));
        RunResult r = runProgram(kCtl, args);
        ASSERT_EQ(0, r.exitCode) << r.err;
        EXPECT_TRUE(contains(r.out, "whole copy")) << r.out;
        EXPECT_TRUE(contains(r.out, "copied    1.0 MiB (1048576 bytes)")) << r.out;
        EXPECT_EQ(sourceData, readFile(dest));
        EXPECT_EQ(kEchoDefaults, request("echo"));
    }
}

TEST(SyncHelp, EveryCommandDocumentsItsOptions)
{
    TVX_REQUIRE(access(binPath(kCtl).c_str(), X_OK) == 0, std::string("build/bin/") + kCtl);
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
}

}  // namespace

namespace {

// ---- diff ------------------------------------------------------------------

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
    emu.reset(new StorageEmu({source, held.path()}, {}, dir.path()));
    ASSERT_TRUE(emu->ok());
    service.reset(new Service("tvxSyncSvcEmu"));
    ASSERT_TRUE(service->ok());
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

namespace {

// ---- sync --resume ---------------------------------------------------------

// The resume file's point, or -1 when there is none (yet).
long long resumePoint(const std::string& file, bool* complete = nullptr)
{
    const ResumeFile f = readResumeFile(file);
    if (f.kind != ResumeFile::READ) return -1;
    if (complete) *complete = f.record.complete;
    return static_cast<long long>(f.record.done);
}

// Waits (bounded) until the resume file records at least `bytes`.
bool waitForPoint(const std::string& file, long long bytes)
{
    return pollUntil([&] { return resumePoint(file) >= bytes; }, milliseconds(30000), milliseconds(50));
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

    Child first;
    std::vector<std::string> firstArgs = {binPath(kCtl), "sync", "-s", source, "-d", dest, "--resume", file,
                                          "--max-rate", "6M", "--quiet"};
    firstArgs.insert(firstArgs.end(), blocks.begin(), blocks.end());
    ASSERT_TRUE(first.start(firstArgs, dir.file("first.out"), dir.file("first.err")));
    ASSERT_TRUE(waitForPoint(file, 1)) << readFile(dir.file("first.err"));
    first.signal(SIGKILL);
    ASSERT_TRUE(first.waitExit(milliseconds(5000)));
    std::string status = request("status");
    ASSERT_EQ("Running", field(status, "Status")) << status;

    std::vector<std::string> args = {"sync", "-s", source, "-d", dest, "--resume", file, "--json"};
    args.insert(args.end(), blocks.begin(), blocks.end());
    RunResult r = runProgram(kCtl, args);
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, "taking over the service's job of this sync")) << r.err;
    EXPECT_TRUE(jq(r.out, ".result == \"completed\" and .released and .resume.resumed_at == 0 and "
                          ".resume.whole_length == " + std::to_string(length)))
        << r.out;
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
        Child first;
        ASSERT_TRUE(first.start(argv, dir.file("first.out"), dir.file("first.err")));
        ASSERT_TRUE(waitForPoint(file, 1)) << readFile(dir.file("first.err"));
        service->child().signal(SIGKILL);
        int st = 0;
        ASSERT_TRUE(first.waitExit(milliseconds(10000), &st));
        EXPECT_EQ(1, WEXITSTATUS(st)) << readFile(dir.file("first.err"));
        const long long point = resumePoint(file);
        ASSERT_GT(point, 0);
        ASSERT_LT(point, static_cast<long long>(length));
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
    EXPECT_TRUE(jq(r.out, ".exit_code == 1 and .released and .status.Status == \"Completed\" and "
                          "(.resume.kept | not) and (.resume.error | test(\"No space\"))"))
        << r.out;
    EXPECT_EQ(0, resumePoint(small + "/sync.resume"));
    umount(small.c_str());
}

// The identity a resume file keeps tells disks apart where their paths do
// not: real loop devices over two images of one size, the images
// themselves, and a disk whose world-wide name is known keeps its identity
// under a new device number.
TEST(DiskIdentity, TellsDisksApartWhateverTheirPaths)
{
    TVX_REQUIRE(haveLoopDevices(), "root and loop devices");
    TempDir dir;
    const std::string a = dir.file("a.img"), b = dir.file("b.img");
    writeFile(a, std::string(kMiB, 'a'));
    writeFile(b, std::string(kMiB, 'b'));
    LoopDevice la(a), lb(b);
    ASSERT_TRUE(la.ok() && lb.ok());
    auto identify = [](const std::string& path) {
        DiskIdentity id;
        std::string why;
        int fd = open(path.c_str(), O_RDONLY);
        EXPECT_TRUE(fd >= 0 && identifyDisk(fd, &id, &why)) << path << ": " << why;
        if (fd >= 0) close(fd);
        return id;
    };
    const DiskIdentity idA = identify(a), idLa = identify(la.path());
    EXPECT_EQ(a, idLa.loopFile);
    DiskIdentity read;
    ASSERT_TRUE(DiskIdentity::fromFields(idLa.fields(), &read));
    ASSERT_TRUE(DiskIdentity::fromFields(idA.fields(), &read));

    DiskIdentity known = idLa, moved = idLa, other = idLa;
    known.wwid = moved.wwid = "naa.5000c500a1b2c3d4";
    moved.device = "8:32";
    other.wwid = "naa.5000c500ffffffff";
    struct Case {
        const char* what;
        DiskIdentity was, now;
        std::string says;  // "" for the same disk
    } cases[] = {
        {"a loop device, again", idLa, identify(la.path()), ""},
        {"an image, again", idA, identify(a), ""},
        {"a loop device read back from its fields", [&] { DiskIdentity r; DiskIdentity::fromFields(idLa.fields(), &r); return r; }(),
         idLa, ""},
        {"another loop device of the same size", idLa, identify(lb.path()), "the device number was"},
        {"another image of the same size", idA, identify(b), "the file was inode"},
        {"the image under its loop device", idA, idLa, "it was a regular file, now a block device"},
        {"a known disk under a new device number", known, moved, ""},
        {"another disk under the same device number", known, other, "the disk's world-wide name was"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string diff = identityDifference(c.was, c.now);
        if (c.says.empty()) {
            EXPECT_EQ("", diff);
        } else {
            EXPECT_TRUE(contains(diff, c.says)) << diff;
        }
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
         {}, false, "the service's job of this sync had ended (Completed): released it"},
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
