#ifndef TVXTEST_HARNESS_H
#define TVXTEST_HARNESS_H

// Shared test support: a private /tmp, child processes that die with the
// test, a real socket client, temporary directories, image files and loop
// devices. Every wait here is bounded.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tvxtest {

// True when CI=true: a missing capability then fails instead of skipping.
bool inCi();

// Gives this process a private mount namespace with a tmpfs on /tmp. Called
// once from main before any thread exists. tmpIsolated() tells whether it
// worked (it needs root).
void isolateTmp();
bool tmpIsolated();

// Skips the test (outside CI) or fails it (in CI) when `ok` is false.
#define TVX_REQUIRE(ok, reason)                                            \
    do {                                                                   \
        if (!(ok)) {                                                       \
            if (::tvxtest::inCi()) { FAIL() << "required: " << (reason); } \
            else { GTEST_SKIP() << "skipped: " << (reason); }              \
        }                                                                  \
    } while (0)

// A test that runs the real service needs its own /tmp.
#define TVX_REQUIRE_PRIVATE_TMP() TVX_REQUIRE(::tvxtest::tmpIsolated(), "a private /tmp (root)")

// Path of a built executable (build/bin/NAME).
std::string binPath(const std::string& name);

// A child process started with fork+exec that receives SIGTERM when the test
// process dies. The destructor stops it (SIGTERM, then SIGKILL after 5 s).
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // argv[0] is the program path. stdoutPath/stderrPath: files to redirect
    // to ("" keeps the test's own). env: "NAME=VALUE" entries added to (or
    // replacing those of) the test's environment. Returns false when fork
    // fails.
    bool start(const std::vector<std::string>& argv, const std::string& stdoutPath = "",
               const std::string& stderrPath = "", const std::vector<std::string>& env = {});
    pid_t pid() const { return pid_; }
    bool running();
    // Sends `sig`; no-op when not running.
    void signal(int sig);
    // Waits up to `bound` for the child to exit; true and its wait status in
    // *status when it did.
    bool waitExit(std::chrono::milliseconds bound, int* status = nullptr);
    // SIGTERM, bounded wait, then SIGKILL. Returns the wait status.
    int stop();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// Waits up to `bound` for `path` to exist.
bool waitForPath(const std::string& path, std::chrono::milliseconds bound);

// Entries of a directory, without "." and "..": /proc/PID/fd, /proc/PID/task.
int countEntries(const std::string& dir);

// countEntries(dir) once it equals `expected`, or its value after `bound`.
// For /proc/PID/task after threads were joined: the kernel wakes a joiner
// when the exiting thread lets go of its memory, a moment before it unlists
// the task, so a reaped thread can still be counted right after the join.
// A thread really left behind stays listed past any bound.
int settledCount(const std::string& dir, int expected,
                 std::chrono::milliseconds bound = std::chrono::milliseconds(2000));

// One request to the control socket, the way a client does it: connect,
// write the request in one piece, read the reply until the service closes.
// Fails the test (and returns "") when the socket cannot be reached or the
// reply does not end within `bound`.
std::string request(const std::string& req,
                    std::chrono::milliseconds bound = std::chrono::milliseconds(10000),
                    const std::string& socketPath = "/tmp/tvxSyncSvc.sock");

// The value of `key` in a status or echo text ("Key=value" lines).
std::string field(const std::string& text, const std::string& key);

// A fresh temporary directory, removed (with its contents) by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A pseudo-terminal for a child's standard streams: the slave side is held
// open here too, so that what the child wrote stays readable after it has
// exited. Closed by the destructor.
class PseudoTerminal {
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;
    bool ok() const { return slave_ >= 0; }
    int master() const { return master_; }
    const std::string& slavePath() const { return slavePath_; }
    // The bytes of one read from the master side, "" when none arrive within
    // `wait`.
    std::string readSome(std::chrono::milliseconds wait);

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
// Deterministic pseudo-random bytes.
std::string randomBytes(size_t n, unsigned seed);

// Runs a shell command; returns its exit status (-1 when it could not run)
// and its standard output in *out when given.
int shell(const std::string& cmd, std::string* out = nullptr);

// A loop device over an image file, detached by the destructor.
class LoopDevice {
public:
    // readOnly: losetup -r. Check ok() afterwards.
    explicit LoopDevice(const std::string& image, bool readOnly = false);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    bool ok() const { return !dev_.empty(); }
    const std::string& path() const { return dev_; }

private:
    std::string dev_;
};

// True when this machine can make loop devices (root and /dev/loop-control).
bool haveLoopDevices();

// A pids cgroup of the test's own: a real limit on the tasks (threads) of
// the processes moved into it, under cgroup v1's pids hierarchy or a cgroup
// v2 root with the pids controller. Needs root; check ok(). The destructor
// moves whatever is still inside back to the parent and removes the group.
class PidsCgroup {
public:
    PidsCgroup();
    ~PidsCgroup();
    PidsCgroup(const PidsCgroup&) = delete;
    PidsCgroup& operator=(const PidsCgroup&) = delete;
    bool ok() const { return !dir_.empty(); }
    // Moves process `pid`, with all its threads, into the group.
    bool add(pid_t pid);
    // The tasks in the group now (pids.current), -1 when unreadable.
    long current() const;
    // Allows `max` tasks in the group; no limit when max < 0.
    bool setMax(long max);

private:
    std::string parent_;
    std::string dir_;
};

}  // namespace tvxtest

#endif
