#ifndef TVXTEST_CONTROLSUPPORT_H
#define TVXTEST_CONTROLSUPPORT_H

// Support for the control-plane tests: the service's fixed texts, the real
// service as a child process, and processes of another user (nobody) that
// plant names or connect the way a local attacker would. Every wait is
// bounded; every process started here is stopped by its pid.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/Harness.h"

namespace tvxtest {

extern const char kControlSocket[];      // "/tmp/tvxSyncSvc.sock"
extern const char kFailedSectorsFile[];  // "/tmp/FailedSectors"
extern const char kLogFile[];            // "/tmp/tovrex.log"

// The echo text and the status text of a service that has just started.
extern const std::string kEchoDefaults;
extern const std::string kStatusAtStart;

// Removes whatever is at `path` (file, link, FIFO, socket, directory tree);
// no-op when nothing is there.
void removePath(const std::string& path);

// The uid and gid of the unprivileged user "nobody" and group "nogroup".
uid_t nobodyUid();
gid_t nogroupGid();

// Runs `body` in a forked child that first drops to nobody/nogroup with no
// supplementary groups (asNobody), or keeps this process's user. Returns the
// body's result (0..255), or -1 when the child did not finish within `bound`
// (it is then killed) or did not exit normally. The body runs in a copy of
// this process and should do little more than system calls.
int runInChild(const std::function<int()>& body, std::chrono::milliseconds bound, bool asNobody);

// The real service (build/bin/tvxSyncSvc) as a child process; stopped by the
// destructor.
class ServiceProcess {
public:
    // Starts it and waits up to `bound` until this very process listens on
    // the control socket (the listener's pid is checked, so a planted socket
    // does not count). False when it did not.
    bool start(std::chrono::milliseconds bound = std::chrono::milliseconds(10000));
    Child& child() { return child_; }

private:
    Child child_;
};

// A process of user nobody that binds `path` (mode 0777) and listens, as a
// squatter in /tmp would. For every connection it records how many bytes the
// client sent before closing (or before 5 s passed). Killed and reaped by the
// destructor.
class Squatter {
public:
    Squatter() = default;
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;
    ~Squatter();

    // False when the listener did not come up within `bound`.
    bool start(const std::string& path, std::chrono::milliseconds bound = std::chrono::milliseconds(5000));
    pid_t pid() const { return pid_; }
    // The byte counts of the connections reported so far, after waiting up
    // to `bound` for at least `atLeast` of them.
    std::vector<long> connections(size_t atLeast, std::chrono::milliseconds bound);

private:
    pid_t pid_ = -1;
    int reportFd_ = -1;
    std::string pending_;
    std::vector<long> seen_;
};

}  // namespace tvxtest

#endif
