#ifndef TVXTEST_LAUNCHERS_H
#define TVXTEST_LAUNCHERS_H

// The two daemons the tests run: the emulated storage server and the
// service. Each is started by its constructor, which waits a bounded time
// until it answers; when it does not, ok() is false and the test has a
// failure that says why. Each is stopped by its destructor, by its pid:
// SIGTERM, then SIGKILL when it has not exited after 5 s.

#include <string>
#include <vector>

#include "support/Processes.h"

namespace tvxtest {

// tvxStorageEmu (san/tvxStorageEmu/README.md) exporting `exports`, with
// `options` after them (misbehaviour), its standard output and error in
// LOGDIR/emu.out and LOGDIR/emu.err. Ready once it has printed its ready
// line, which it does when its rendezvous (kEmuSocket) accepts connections,
// within 10 s; a stale rendezvous is the emulator's own to replace. `command`
// runs instead of build/bin/tvxStorageEmu (a copy run as another user
// through setpriv, say); the exports and options follow it.
class StorageEmu {
public:
    StorageEmu(const std::vector<std::string>& exports, const std::vector<std::string>& options,
               const std::string& logDir, const std::vector<std::string>& command = {});
    bool ok() const { return ok_; }
    Child& child() { return child_; }
    std::string outPath() const { return logDir_ + "/emu.out"; }
    std::string errPath() const { return logDir_ + "/emu.err"; }

private:
    std::string logDir_;
    Child child_;
    bool ok_ = false;
};

// The service, build/bin/`program` (tvxSyncSvcEmu, built with the emulated
// SCSI layer, or the real tvxSyncSvc), with `env` added to its environment
// and its standard error sent to `stderrPath` ("" keeps the test's own).
// Ready once it has served a request on kControlSocket, within 10 s: the
// launcher connects, checks that the listener is this very child (its pid
// through SO_PEERCRED, so that a stale socket file or one planted at the
// path does not count) and reads the whole reply to an empty request, which
// changes nothing in the service. Whatever is at the path beforehand is the
// service's own to replace.
class Service {
public:
    explicit Service(const std::string& program = "tvxSyncSvcEmu", const std::vector<std::string>& env = {},
                     const std::string& stderrPath = "");
    bool ok() const { return ok_; }
    Child& child() { return child_; }

private:
    Child child_;
    bool ok_ = false;
};

}  // namespace tvxtest

#endif
