// tvxSyncCtl sync run as a user runs it (SyncFixture.h): a whole sync with
// its summary and progress, on a terminal and off it, what it refuses
// before set-up and why, against a busy service, a refused release, a rate
// limit, and against devices that lie (a destination that drops its
// writes, a storage server with wrong digests). Interrupts, resume files
// and takeovers, and the other commands have files of their own
// (ctl_interrupts_test.cpp, ctl_resume_test.cpp, ctl_takeover_test.cpp,
// ctl_commands_test.cpp), as do the progress line (ctl_progress_test.cpp)
// and the client's limits held to the service's (ctl_limits_test.cpp).
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Format.h"
#include "support/Client.h"
#include "support/Devices.h"
#include "support/Harness.h"
#include "support/Launchers.h"
#include "support/Paths.h"
#include "support/Processes.h"
#include "support/StandIn.h"
#include "support/SyncFixture.h"

using namespace tvxtest;
using std::chrono::milliseconds;

namespace {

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
    EXPECT_TRUE(jq(r.out, ".result == \"verified\" and .exit_code == 0 and .released == true"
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
        {"no buffers", {"-c", "0"}, "", "", 2, "--count must be at least 1"},
        {"alignment 0", {"--align", "0"}, "", "", 2, "--align must be between 1 and 2147483647"},
        {"block size over 2^31", {"-b", "3G"}, "", "", 2, "--block-size must be between 1 and 2147483647"},
        {"buffers beyond memory", {"-c", "4000000000", "-b", "1M"}, "", "", 2,
         "may take at most half of this host's memory"},
        {"not a size", {"-l", "1.5G"}, "", "", 2, "bad --length '1.5G'"},
        {"past the destination", {}, "", small, 2, "does not fit the destination"},
        {"past the source", {"-l", "8M"}, "", "", 2, "does not fit the source"},
        {"no bytes", {"-l", "0"}, "", "", 2, "nothing to sync: --length is 0"},
        {"no bytes past the source offset", {"--source-offset", "4M"}, "", "", 2,
         "nothing to sync: " + dir.file("source.img") + " holds no bytes from --source-offset 4194304 on (it is "
         "4194304 bytes long)"},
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
    // The refusal names the job the service holds.
    EXPECT_TRUE(contains(r.err, "(the service holds another job (/dev/other from byte 0 to " + dest +
                                    " from byte 0, 4096 bytes, Ready); see tvxSyncCtl status)"))
        << r.err;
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

// Disks that are different devices but hold the same bytes (an image and a
// loop device over it, two loop devices over one image, a partition of
// one) are one disk for the overlap check, compared where the two ranges
// lie in the image: refused before anything is sent when they overlap
// there, synced when they do not.
TEST_F(SyncTest, ADestinationOverTheSourcesBytesIsRefused)
{
    TVX_REQUIRE(haveLoopDevices(), "root and loop devices");
    makePair(4 * kMiB, {});
    LoopDevice first(source), second(source);
    ASSERT_TRUE(first.ok() && second.ok());
    const std::string part = first.addPartition(1, kMiB, 2 * kMiB);
    ASSERT_NE("", part);
    startRig();
    const std::string over = " is a loop device over " + source;
    const struct {
        const char* what;
        std::string source, dest;
        std::vector<std::string> extra;
        std::string how;  // the layers named
    } cases[] = {
        {"a loop device over the source image", source, first.path(), {}, first.path() + over},
        {"the backing file of the source loop device", first.path(), source, {}, first.path() + over},
        {"two loop devices over one image", first.path(), second.path(), {}, first.path() + over + "; " + second.path() + over},
        {"a partition whose bytes the range reads", source, part, {"-l", "1M", "--source-offset", "1536K"},
         part + " is partition 1 of " + first.path() + " from byte 1048576, " + first.path() + over},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"sync", "-s", c.source, "-d", c.dest};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = runProgram(kCtl, args);
        EXPECT_EQ(2, r.exitCode) << r.err;
        EXPECT_EQ("tvxSyncCtl: the source and the destination hold the same bytes (" + c.how +
                      ") and the two ranges overlap there: the sync would write what it reads\n",
                  r.err);
        EXPECT_EQ("Free", field(request("status"), "Status"));
    }
    EXPECT_TRUE(sourceData == readFile(source)) << "a refused sync wrote the image";

    // The partition's first MiB is the image's second: a range that reads
    // the first MiB does not overlap it.
    RunResult r = runProgram(kCtl, {"sync", "-s", source, "-d", part, "-l", "1M", "--verify"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    const std::string now = readFile(source);
    EXPECT_TRUE(now.compare(kMiB, kMiB, sourceData, 0, kMiB) == 0) << "the partition did not get the range";
    EXPECT_TRUE(now.compare(0, kMiB, sourceData, 0, kMiB) == 0 &&
                now.compare(2 * kMiB, 2 * kMiB, sourceData, 2 * kMiB, 2 * kMiB) == 0)
        << "bytes outside the partition's range changed";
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

// How far a failed job got is what it wrote, not what it read: the local
// read stage runs ahead of the write stage by the job's buffers (4 of
// 4 MiB for a whole copy), so a destination that fills up or takes no
// write at all has been read well past what it holds.
TEST_F(SyncTest, AFailedJobIsSaidToHaveGotAsFarAsItWrote)
{
    TVX_REQUIRE(haveJq(), "jq");
    TVX_REQUIRE(haveLoopDevices(), "root and loop devices");
    const size_t length = 32 * kMiB;
    makePair(length, {});
    const std::string full = dir.file("full");
    ASSERT_EQ(0, shell("mkdir '" + full + "' && mount -t tmpfs -o size=8m tmpfs '" + full + "'"));
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{full};
    const std::string sparse = full + "/dest.img";
    writeFile(sparse, "");
    ASSERT_EQ(0, truncate(sparse.c_str(), static_cast<off_t>(length)));  // fits until it is written
    LoopDevice readOnly(dest, true);
    ASSERT_TRUE(readOnly.ok());
    startRig();
    const struct {
        const char* what;
        std::string dest;
    } cases[] = {{"a destination that fills up", sparse}, {"a read-only destination", readOnly.path()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = runProgram(kCtl, {"sync", "-s", source, "-d", c.dest, "--json"});
        EXPECT_EQ(1, r.exitCode) << r.err;
        const std::string written = jqText(r.out, ".status.WriteLocalSize");
        ASSERT_TRUE(jq(r.out, ".result == \"failed\" and .status.WriteLocalSize < .status.ReadLocalSize"))
            << r.out;
        const std::string after = "after " + formatBytes(std::stoull(written)) + " of 32.0 MiB";
        EXPECT_TRUE(jq(r.out, ".message | startswith(\"Failed " + after + "\")")) << r.out;
        EXPECT_TRUE(contains(r.err, "the job failed " + after)) << r.err;
        // The summary's done is what was written too (a whole copy finds
        // nothing equal), and its first line says so.
        r = runProgram(kCtl, {"sync", "-s", source, "-d", c.dest});
        EXPECT_EQ(1, r.exitCode) << r.err;
        const size_t copied = r.out.find("  copied    ");
        ASSERT_NE(std::string::npos, copied) << r.out;
        const std::string figure = r.out.substr(copied + 12, r.out.find('\n', copied) - copied - 12);
        EXPECT_TRUE(contains(r.out, "  done      " + figure + " in ")) << r.out;
        EXPECT_EQ(0u, r.out.find("Failed after " + figure.substr(0, figure.find(" (")) + " of 32.0 MiB")) << r.out;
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
    EXPECT_TRUE(jq(r.out, ".result == \"differences\" and .status.Status == \"Completed\""
                          " and .verify.result == \"differ\""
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

// The service's socket moved aside, and a stand-in at its path that hands
// every request to `answer` with the moved socket's path (requestAt passes
// it on to the real service), keeping what the client sent.
class InFrontOfTheService {
public:
    using Answer = std::function<std::string(const std::string& real, const std::string& request)>;
    InFrontOfTheService(const std::string& real, Answer answer)
        : moved_(rename(kControlSocket, real.c_str()) == 0),
          standIn_([real, answer](const std::string& req) { return answer(real, req); })
    {
    }
    bool ok() const { return moved_ && standIn_.ok(); }
    // The requests that name `word` ("set", "echo", ...) first.
    std::vector<std::string> sent(const std::string& word)
    {
        std::vector<std::string> out;
        for (const std::string& r : standIn_.requests()) {
            if (r.compare(0, word.size(), word) == 0) out.push_back(r);
        }
        return out;
    }
    std::vector<std::string> all() { return standIn_.requests(); }

private:
    bool moved_;
    StandIn standIn_;
};

// The rate is named in a set only when the run asks for one: a service of
// the command language's nine options can be driven. A Free service keeps
// the rate of a refused `set --max-rate 64K --bogus`; a run that asks for no
// rate then finds it in echo, and sets its job up again with --max-rate=0
// (the 4 MiB job would take a minute at the rate left behind).
TEST_F(SyncTest, TheRateIsSentOnlyWhenAskedAndARateLeftBehindIsCleared)
{
    TVX_REQUIRE(haveJq(), "jq");
    makePair(4 * kMiB, {});
    startRig();
    const std::string real = dir.file("real.sock");
    InFrontOfTheService proxy(real, [](const std::string& at, const std::string& req) { return requestAt(at, req); });
    ASSERT_TRUE(proxy.ok());
    // (The test's own requests go to the service itself.)
    ASSERT_EQ("Incorrect parameters!", requestAt(real, "set --max-rate 64K --bogus"));
    ASSERT_EQ("65536", field(requestAt(real, "echo"), "MaxRate"));

    writeFile(dest, std::string(4 * kMiB, '\0'));
    RunResult r = runProgram(kCtl, {"sync", "-s", source, "-d", dest, "-b", "1M", "--json"}, milliseconds(30000));
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(sourceData, readFile(dest));
    std::vector<std::string> sets = proxy.sent("set --source");
    ASSERT_EQ(2u, sets.size());
    EXPECT_FALSE(contains(sets[0], "--max-rate")) << sets[0];
    EXPECT_TRUE(contains(sets[1], " --max-rate=0")) << sets[1];
    EXPECT_EQ(kEchoDefaults, requestAt(real, "echo")) << "the job's release restores the defaults";

    // Nothing left behind: one set, without the rate; a rate asked is named.
    writeFile(dest, std::string(4 * kMiB, '\0'));
    for (const std::vector<std::string>& rate : {std::vector<std::string>{}, {"--max-rate", "64M"}}) {
        SCOPED_TRACE(rate.empty() ? "no rate" : "a rate");
        const size_t before = proxy.sent("set --source").size();
        std::vector<std::string> args = {"sync", "-s", source, "-d", dest, "-b", "1M", "--quiet"};
        args.insert(args.end(), rate.begin(), rate.end());
        r = runProgram(kCtl, args);
        ASSERT_EQ(0, r.exitCode) << r.err;
        sets = proxy.sent("set --source");
        ASSERT_EQ(before + 1, sets.size());
        EXPECT_EQ(!rate.empty(), contains(sets.back(), " --max-rate=67108864")) << sets.back();
        EXPECT_EQ(!rate.empty(), contains(sets.back(), "--max-rate")) << sets.back();
    }
}

// A service of the command language's nine options (no --max-rate, no
// report; its echo has no MaxRate line): a sync that asks for no rate runs
// on it and never sends the option; one that asks for a rate is refused,
// and told why.
TEST_F(SyncTest, AServiceWithoutTheRateOptionIsNeverSentIt)
{
    makePair(2 * kMiB, {1, 7});
    startRig();
    InFrontOfTheService nine(dir.file("real.sock"), [](const std::string& real, const std::string& req) {
        if (req.rfind("report", 0) == 0) return std::string("Help message");
        if (req.rfind("set", 0) == 0 && contains(req, "--max")) return std::string("Incorrect parameters!");
        std::string reply = requestAt(real, req);
        const size_t rate = reply.find("MaxRate=");
        if (req.rfind("echo", 0) == 0 && rate != std::string::npos) reply.erase(rate, reply.find('\n', rate) + 1 - rate);
        return reply;
    });
    ASSERT_TRUE(nine.ok());
    RunResult r = runProgram(kCtl, {"sync", "-s", source, "-d", dest, "--microscan", "--quiet"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(sourceData, readFile(dest));
    EXPECT_TRUE(contains(r.out, "copied    128.0 KiB (131072 bytes)")) << r.out;
    for (const std::string& req : nine.all()) EXPECT_FALSE(contains(req, "--max")) << req;

    r = runProgram(kCtl, {"sync", "-s", source, "-d", dest, "--max-rate", "1M"});
    EXPECT_EQ(2, r.exitCode) << r.err;
    EXPECT_TRUE(contains(r.err, "the service refused the job: Incorrect parameters! (a service that does not know "
                                "--max-rate refuses it so: leave out --max-rate, or update tvxSyncSvc)"))
        << r.err;
    EXPECT_EQ("Free", field(requestAt(dir.file("real.sock"), "status"), "Status"));
}

}  // namespace
