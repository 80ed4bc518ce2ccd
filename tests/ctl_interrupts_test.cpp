// An interrupt (SIGINT, SIGTERM) of tvxSyncCtl sync as a user sends it: the
// job is aborted, waited for and released, also under a rate limit that
// holds the next read for a long time, and an abort that comes after the
// last block has been handed out ends Completed.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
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

TEST_F(SyncTest, AnInterruptAbortsTheJobWaitsForItAndReleases)
{
    makePair(16 * kMiB, {});
    startRig({"--delay-ms", "200"});
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        // With the metrics' heartbeat beating in a thread of its own, which
        // the interrupt must not reach.
        std::vector<std::string> argv = {binPath(kCtl), "sync", "-s", source, "-d", dest, "--microscan", "-b",
                                         "16k", "--verify", "--metrics-file", dir.file("m.prom")};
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
        const std::string metrics = readFile(dir.file("m.prom"));
        EXPECT_TRUE(contains(metrics, "tvxsync_run_in_progress{pair=\"" + dest + "\"} 0") &&
                    contains(metrics, ",result=\"interrupted\"} 1"))
            << metrics;
    }
}

// An interrupt while the run still checks its disks, before it handles
// interrupts itself (here the storage server holds the compare-mode check's
// digest command), ends the client at once, as it always has; it leaves no
// run in progress in the metrics, which the stalled alert would take for a
// killed client.
TEST_F(SyncTest, AnInterruptDuringTheChecksLeavesNoRunInProgress)
{
    makePair(1 * kMiB, {});
    startRig({"--stall-after", "0", "--sg-timeout-ms", "60000"});
    const std::string metrics = dir.file("m.prom");
    Child child;
    ASSERT_TRUE(child.start({binPath(kCtl), "sync", "-s", source, "-d", dest, "--microscan", "--metrics-file",
                             metrics},
                            dir.file("out"), dir.file("err"), {"TVXSYNCCTL_TEST_HEARTBEAT_MS=50"}));
    // The check is held for a minute: well inside it.
    std::this_thread::sleep_for(milliseconds(1500));
    ASSERT_EQ("Free", field(request("status"), "Status")) << readFile(dir.file("err"));
    child.signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(child.waitExit(milliseconds(5000), &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << readFile(dir.file("err"));
    const std::string text = readFile(metrics);
    EXPECT_FALSE(contains(text, "tvxsync_run_in_progress{pair=\"" + dest + "\"} 1")) << text;
    emu->child().signal(SIGUSR1);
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

// Nor does a job that fails: a destination that cannot be opened fails the
// write stage at once while the remote read stage waits for its next
// block's turn (a block of 1 MiB at 1 KiB/s: 1024 s); that wait ends with
// the job, so release is accepted within moments, not once the rate allows.
TEST_F(SyncTest, AFailedJobDoesNotWaitForTheRateLimitToBeReleased)
{
    makePair(16 * kMiB, {});
    startRig();
    ASSERT_EQ("", request("set -s " + source + " -d " + dir.file("missing.img") +
                          " -l 16M -b 1M -c 4 --max-rate 1K"));
    ASSERT_EQ("", request("start"));
    ASSERT_NE("", waitField("Status", "Failed", milliseconds(30000)));
    const bool released = pollUntil([&] { return request("release").empty(); }, milliseconds(20000),
                                    milliseconds(100));
    EXPECT_TRUE(released) << "release still refused: " << request("release");
}

}  // namespace
