#ifndef TVXTEST_SYNCFIXTURE_H
#define TVXTEST_SYNCFIXTURE_H

// The ground of the tests that run tvxSyncCtl's own commands as a user runs
// them: the emulated build of the client (tvxSyncCtlEmu) as a child process
// against tvxSyncSvcEmu and tvxStorageEmu, over a pair of image files or
// over several pairs named by the test.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/Devices.h"
#include "support/Harness.h"
#include "support/Launchers.h"

namespace tvxtest {

constexpr size_t kMiB = 1 << 20;
// The client built with the emulated SCSI layer, as a user runs it.
inline constexpr char kCtl[] = "tvxSyncCtlEmu";

class SyncTest : public testing::Test {
protected:
    // Requires a private /tmp and the three programs, and clears the control
    // socket's path. A fixture derived from this one calls it first and
    // returns when it skipped or failed (IsSkipped, HasFatalFailure).
    void SetUp() override;

    // A source image of random data and a destination equal to it except
    // in the blocks of 64 KiB listed.
    void makePair(size_t bytes, const std::vector<size_t>& changedBlocks);

    // A pair NAME of several: NAME.src of random data and NAME.dst that
    // differs from it in every 7th block of 64 KiB (from block 0).
    void makePair(const std::string& name, size_t bytes);
    // Whether NAME.dst holds the bytes of NAME.src.
    bool pairEqual(const std::string& name);

    // The emulated storage server exporting `exports` (with `emuOptions`
    // after them), then the service; each asserted to answer.
    void startServers(const std::vector<std::string>& exports, const std::vector<std::string>& emuOptions = {});
    // startServers for the source.
    void startRig(const std::vector<std::string>& emuOptions = {});
    // startServers for the sources of the pairs named.
    void startPairs(const std::vector<std::string>& names, const std::vector<std::string>& emuOptions = {});

    // startRig with the source also served through nbdkit's delay filter
    // (4 ms a request: at most about 16 MB/s), at slow->path(): a source
    // that no job reads fast, whatever the machine's speed.
    void startSlowRig();

    TempDir dir;
    std::string source, dest, sourceData;
    std::unique_ptr<NbdFile> slow;  // before emu: the emulator goes first
    std::unique_ptr<StorageEmu> emu;
    std::unique_ptr<Service> service;
};

// The point of the resume file `file`, or -1 when there is none (yet);
// *complete whether it records a completed sync.
long long resumePoint(const std::string& file, bool* complete = nullptr);

// Waits (bounded) until the resume file records at least `bytes`.
bool waitForPoint(const std::string& file, long long bytes);

}  // namespace tvxtest

#endif
