#ifndef TVXTEST_RIG_H
#define TVXTEST_RIG_H

// The real parts a pipeline test runs against: the emulated storage server,
// the service built with the emulated SCSI generic layer, and devices served
// by nbdkit through nbdfuse (faults on chosen ranges, failing writes, failing
// flushes). Everything is started by the test, bounded, and stopped by it.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/Harness.h"

namespace tvxtest {

// tvxStorageEmu exporting `exports`, with extra options (misbehaviour).
class StorageEmu {
public:
    StorageEmu(const std::vector<std::string>& exports, const std::vector<std::string>& options = {},
               const std::string& logDir = "");
    ~StorageEmu();
    bool ok() const { return ok_; }
    Child& child() { return child_; }
    void kill();

private:
    Child child_;
    bool ok_ = false;
};

// tvxSyncSvcEmu (or `program`), started with a private /tmp already in place,
// with `env` added to its environment and its standard error sent to
// `stderrPath` ("" keeps the test's own).
class Service {
public:
    explicit Service(const std::string& program = "tvxSyncSvcEmu", const std::vector<std::string>& env = {},
                     const std::string& stderrPath = "");
    ~Service();
    bool ok() const { return ok_; }
    Child& child() { return child_; }

private:
    Child child_;
    bool ok_ = false;
};

// Sends `set ARGS`, `start`, polls `status` until the job reaches a final
// state (bounded), and returns the last status text. Does not release.
std::string runJob(const std::string& setArgs,
                   std::chrono::milliseconds bound = std::chrono::milliseconds(60000));
// Polls status until Status is one of the final names; returns the text
// ("" after the bound, with a test failure).
std::string waitFinal(std::chrono::milliseconds bound = std::chrono::milliseconds(60000));
// Polls status until its Status equals `name` (bounded); returns the text.
std::string waitStatus(const std::string& name, std::chrono::milliseconds bound);
// Polls status until field `key` equals `value` (bounded); returns the text,
// or "" after the bound (no test failure: the caller judges).
std::string waitField(const std::string& key, const std::string& value, std::chrono::milliseconds bound);

// The log file of the service, created so that the service appends to it.
void enableLog();
std::string logText();

// A file served by nbdkit (plugin and filters given as its arguments after
// `nbdkit --exit-with-parent`) through nbdfuse, as MOUNTDIR/disk.
class NbdFile {
public:
    NbdFile(const std::string& dir, const std::vector<std::string>& nbdkitArgs);
    ~NbdFile();
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

private:
    std::string mount_;
    std::string path_;
    Child child_;
    bool ok_ = false;
};

// The control socket of nbdkit's pause filter (`--filter=pause ...
// pause-control=PATH`): hold (true) makes every request that arrives
// afterwards wait, release (false) lets them go. True when the filter
// acknowledged within `bound`.
bool nbdHold(const std::string& controlSocket, bool hold,
             std::chrono::milliseconds bound = std::chrono::milliseconds(5000));

// Tools the nbdkit fixtures need (root, /dev/fuse, nbdkit, nbdfuse).
bool haveNbdFuse();

// Writes a ddrescue map that marks [badStart, badStart+badLength) of a
// device of `size` bytes unreadable.
void writeBadRangeMap(const std::string& path, unsigned long long size, unsigned long long badStart,
                      unsigned long long badLength);

// Writes an nbdkit sh-plugin script serving `image`, whose reads of
// [badStart, badStart+badLength) fail with EIO (writes succeed), or whose
// writes there fail when `failWrites`.
void writeFaultScript(const std::string& path, const std::string& image, unsigned long long badStart,
                      unsigned long long badLength, bool failWrites);

}  // namespace tvxtest

#endif
