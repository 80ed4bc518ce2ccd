#ifndef TVXTEST_CLIENT_H
#define TVXTEST_CLIENT_H

// Talking to the service the ways a test does, each bounded: one request
// through the control socket (request), one request to the interpreter in
// this process (interpret), a built program run to its end (runProgram, for
// the client above all), and the status poller with its variants. Also the
// service's fixed texts and its log.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tvxtest {

// The echo text and the status text of a service that has just started.
extern const std::string kEchoDefaults;
extern const std::string kStatusAtStart;
// The reply of a release that comes while a stage of the ended job has not
// returned yet.
extern const std::string kStillStopping;

// One request to the control socket, the way a client does it: connect,
// write the request in one piece, read the reply until the service closes.
// A refused connect (the service serves one connection at a time) is tried
// again. Fails the test (and returns what arrived) when the socket cannot be
// reached or the reply does not end within `bound`.
std::string request(const std::string& req, std::chrono::milliseconds bound = std::chrono::milliseconds(10000));
// The same to a service whose socket is at `socketPath` (a service's socket
// renamed, with a stand-in at the service's path in front of it).
std::string requestAt(const std::string& socketPath, const std::string& req,
                      std::chrono::milliseconds bound = std::chrono::milliseconds(10000));

// One request to the interpreter of this process (the global controller),
// fed as the socket loop feeds it: at most the first 1023 bytes, in a zeroed
// buffer (so a NUL byte ends the request), and a reply buffer of
// `replySize` bytes (the socket loop's has 1024). Checks what the socket loop
// relies on, each a test failure when it does not hold: execute returns 0,
// the length it gives is within the buffer, the bytes behind the reply are
// zero, and nothing was written past the buffer. Returns the reply.
std::string interpret(const std::string& req, int replySize = 1024);

// A program run to its end.
struct RunResult {
    int exitCode = -1;  // -1: it did not exit normally within the bound
    std::string out;
    std::string err;
};

// Runs `program` with `args` to its end, for at most `bound`, and returns its
// exit code and what it wrote. `program` is the name of a built executable
// (build/bin/NAME) or an absolute path. Standard output and error go to
// files that are read back; standard output goes to `stdoutPath` instead
// when given (a terminal, say: `out` is then ""), and standard input comes
// from `stdinPath` when given. A program still running at the bound is
// stopped (Child::stop). Adds no test failure: the caller checks exitCode.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds bound = std::chrono::milliseconds(60000),
                     const std::string& stdoutPath = "", const std::string& stdinPath = "");

// The value of `key` in a status or echo text ("Key=value" lines), or
// "<no KEY>".
std::string field(const std::string& text, const std::string& key);

// Whether `name` (a Status field) is a final state: Completed, Failed or
// Aborted. The tests' own list, not the service's, so that a state the
// service wrongly took for final shows.
bool isFinal(const std::string& name);

// The status poller: sends `status` every 10 ms until `done` holds for its
// text, for at most `bound`. Returns that text; after the bound, adds a test
// failure naming `what` with the last status text, and returns "".
std::string waitForStatus(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds bound,
                          const std::string& what = "the awaited status");
// Until Status is a final one (Completed, Failed, Aborted).
std::string waitFinal(std::chrono::milliseconds bound = std::chrono::milliseconds(60000));
// Until Status is `name`.
std::string waitStatus(const std::string& name, std::chrono::milliseconds bound);
// Until field `key` is `value`.
std::string waitField(const std::string& key, const std::string& value, std::chrono::milliseconds bound);

// Sends `set ARGS` and `start` (a failure and "" when either is refused),
// then waitFinal(bound). Does not release.
std::string runJob(const std::string& setArgs, std::chrono::milliseconds bound = std::chrono::milliseconds(60000));

// Creates the service's log file (empty), so that the service appends to it.
void enableLog();
std::string logText();

}  // namespace tvxtest

#endif
