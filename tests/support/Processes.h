#ifndef TVXTEST_PROCESSES_H
#define TVXTEST_PROCESSES_H

// Processes a test starts: programs (Child), a function of the test in a
// forked copy (runInChild), and processes of the unprivileged user nobody
// that act as a local attacker would (Squatter). Each receives a signal when
// the test process dies, every wait for one is bounded, and each is stopped
// by its pid.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tvxtest {

// A child process started with fork+exec that receives SIGTERM when the test
// process dies. The destructor stops it (stop()).
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // argv[0] is the program path (no PATH search). stdoutPath/stderrPath:
    // files to redirect to, created or truncated ("" keeps the test's own);
    // stdinPath: a file to read from ("" keeps the test's own). env:
    // "NAME=VALUE" entries added to (or replacing those of) the test's
    // environment. Returns false when fork fails.
    bool start(const std::vector<std::string>& argv, const std::string& stdoutPath = "",
               const std::string& stderrPath = "", const std::vector<std::string>& env = {},
               const std::string& stdinPath = "");
    pid_t pid() const { return pid_; }
    // Reaps the child when it has exited; true while it runs.
    bool running();
    // Sends `sig`; no-op when not running.
    void signal(int sig);
    // Waits up to `bound` for the child to exit; true and its wait status in
    // *status when it did.
    bool waitExit(std::chrono::milliseconds bound, int* status = nullptr);
    // SIGTERM, up to 5 s for it to exit, then SIGKILL and up to 5 s more.
    // Returns the wait status (0 when it was never started).
    int stop();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// Runs `body` in a forked child that gets SIGKILL when the test process
// dies and that first drops to nobody/nogroup with no supplementary groups
// (asNobody), or keeps this process's user. Returns the body's result
// (0..255), or -1 when the child did not finish within `bound` (it is then
// killed) or did not exit normally. The body runs in a copy of this process
// and should do little more than system calls.
int runInChild(const std::function<int()>& body, std::chrono::milliseconds bound, bool asNobody);

// The uid and gid of the unprivileged user "nobody" and group "nogroup".
uid_t nobodyUid();
gid_t nogroupGid();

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
