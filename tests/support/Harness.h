#ifndef TVXTEST_HARNESS_H
#define TVXTEST_HARNESS_H

// The ground every test stands on: a private /tmp, requirements that skip
// outside CI and fail in it, the built executables, temporary directories
// and files, and pollUntil, the one bounded wait that every other wait of
// the tests and their support goes through.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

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

// 1 in a build with AddressSanitizer (gcc defines the first, clang answers
// the second), else 0: for a test that only the sanitizer's checks can fail.
#if defined(__SANITIZE_ADDRESS__)
#define TVX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TVX_UNDER_ASAN 1
#endif
#endif
#ifndef TVX_UNDER_ASAN
#define TVX_UNDER_ASAN 0
#endif

// A test that runs the real service needs its own /tmp.
#define TVX_REQUIRE_PRIVATE_TMP() TVX_REQUIRE(::tvxtest::tmpIsolated(), "a private /tmp (root)")

// Path of a built executable (build/bin/NAME).
std::string binPath(const std::string& name);
// Whether build/bin/NAME is there and executable.
bool haveProgram(const std::string& name);

// A test that runs build/bin/NAME needs it built.
#define TVX_REQUIRE_PROGRAM(name) TVX_REQUIRE(::tvxtest::haveProgram(name), std::string("build/bin/") + (name))

// Calls `done` until it returns true, `interval` apart, for at most `bound`;
// the last call is made at or after the bound, so a condition that holds by
// then is seen. True when `done` returned true. Adds no test failure: the
// caller asserts what it waited for.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds bound,
               std::chrono::milliseconds interval = std::chrono::milliseconds(10));

// Waits up to `bound` for `path` to exist (as anything, a dangling link too).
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

// A fresh temporary directory, removed (with its contents) by the destructor;
// in /tmp (the test's own), or in `under` when given.
class TempDir {
public:
    explicit TempDir(const std::string& under = "/tmp");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
// Removes whatever is at `path` (file, link, FIFO, socket, directory tree);
// no-op when nothing is there.
void removePath(const std::string& path);
// Deterministic pseudo-random bytes.
std::string randomBytes(size_t n, unsigned seed);

// Runs a shell command; returns its exit status (-1 when it could not run)
// and its standard output in *out when given. For commands that end by
// themselves; a program that may hang is run with runProgram (Client.h).
int shell(const std::string& cmd, std::string* out = nullptr);

// True when `part` occurs in `text`.
bool contains(const std::string& text, const std::string& part);

// jq, for the JSON the client prints: whether it is installed; whether the
// jq expression `filter` holds for `json` (jq also refuses text that is not
// JSON); and what `filter` gives for `json`, as text without the last line
// feed.
bool haveJq();
bool jq(const std::string& json, const std::string& filter);
std::string jqText(const std::string& json, const std::string& filter);

}  // namespace tvxtest

#endif
