/*
 * Talks to the service over its control socket and reports an unreachable socket, an unfinished
 * reply or a refused job as a gtest failure. The status waits share one loop: a status request is
 * sent, field() picks a line out of the reply and a predicate judges it. A job goes through set,
 * start and then the wait for a final state. Beside that, a request can be given to the
 * interpreter in this process, and a program can be run as a child with its output collected.
 */
#include "support/Client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "Controller.h"
#include "support/Harness.h"
#include "support/Paths.h"
#include "support/Processes.h"

namespace tvxtest {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

bool isFinal(const std::string& name) { return name == "Completed" || name == "Failed" || name == "Aborted"; }

const std::string kEchoDefaults =
    "SourceDisk=\nDestinationDisk=\nSourceOffset=0\nDestinationOffset=0\nLength=0\n"
    "BlockSize=65536\nBlockCount=16\nAlignSize=512\nMicroScan=no\n";

// The settings lines are the same as in kEchoDefaults, placed between Status and the counters. The
// blank lines match no key, so field() passes over them.
const std::string kStatusAtStart =
    "Status=Free\nSourceDisk=\nDestinationDisk=\nSourceOffset=0\nDestinationOffset=0\nLength=0\n"
    "BlockSize=65536\nBlockCount=16\nAlignSize=512\nMicroScan=no\n\n"
    "ReadLocalSize=0\nSameDataSize=0\nReadRemoteSize=0\nWriteLocalSize=0\nUsedSeconds=0\n\n"
    "CurrentSpeed=0.0 MB/s\nAverageSpeed=0.0 MB/s\n\nFailedSectorCount=0\n";

const std::string kStillStopping = "Job is still stopping, please release it later!";

std::string request(const std::string& req, std::chrono::milliseconds bound)
{
    return requestAt(kControlSocket, req, bound);
}

std::string requestAt(const std::string& socketPath, const std::string& req, std::chrono::milliseconds bound)
{
    // One deadline covers connect and reply: with a bound of 10 s, 3 s of refused connects leave 7
    // s for the reply.
    auto deadline = Clock::now() + bound;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ADD_FAILURE() << "socket: " << std::strerror(errno);
        return "";
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    // The service serves one connection at a time with a backlog of one, so
    // a connect may be refused for a moment while it is busy.
    bool connected = false;
    int error = 0;
    // ENOENT is retried as well, so a service that has not bound its path yet is waited for.
    // Another error, such as EACCES, ends the loop at once, since waiting would not cure it.
    pollUntil(
        [&] {
            connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            error = connected ? 0 : errno;
            return connected || (error != EAGAIN && error != ECONNREFUSED && error != ENOENT);
        },
        bound, std::chrono::milliseconds(5));
    if (!connected) {
        ADD_FAILURE() << "connect " << socketPath << ": " << std::strerror(error);
        close(fd);
        return "";
    }
    // MSG_NOSIGNAL turns a peer that has already closed into an EPIPE failure here; without it
    // SIGPIPE would end the whole test program. An empty request sends nothing and goes straight
    // to reading.
    if (!req.empty() && send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        ADD_FAILURE() << "send: " << std::strerror(errno);
        close(fd);
        return "";
    }
    std::string reply;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            ADD_FAILURE() << "no end of reply to '" << req << "' within the bound";
            break;
        }
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check above, which alone
        // decides when to give up.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        // The reply carries no length or end mark, so the service's close (a read of 0) is what
        // ends it.
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

std::string interpret(const std::string& req, int replySize)
{
    char in[1024] = {};
    std::memcpy(in, req.data(), std::min(req.size(), sizeof in - 1));
    const char kGuard = '\x5a';
    // Filled with the guard rather than zeros, so that zeros behind the reply must have been
    // written by execute. With replySize 1024 and a 10-byte reply, bytes 10 to 1023 must be zero
    // and bytes 1024 to 1087 must still be 0x5a.
    std::vector<char> buf(static_cast<size_t>(replySize) + 64, kGuard);
    // Goes in as the room in the buffer and comes back as the length of the reply.
    int len = replySize;
    EXPECT_EQ(0, controller.execute(in, buf.data(), &len));
    EXPECT_GE(len, 0);
    EXPECT_LE(len, replySize);
    for (int i = len; i < replySize; ++i) {
        if (buf[static_cast<size_t>(i)] != '\0') {
            ADD_FAILURE() << "byte " << i << " behind the reply is not zero";
            break;
        }
    }
    for (size_t i = static_cast<size_t>(replySize); i < buf.size(); ++i) {
        if (buf[i] != kGuard) {
            ADD_FAILURE() << "execute wrote past the reply buffer at " << i;
            break;
        }
    }
    return std::string(buf.data(), static_cast<size_t>(len < 0 ? 0 : len));
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds bound, const std::string& stdoutPath, const std::string& stdinPath)
{
    TempDir dir;
    std::vector<std::string> argv = {!program.empty() && program[0] == '/' ? program : binPath(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = stdoutPath.empty() ? dir.file("out") : stdoutPath;
    RunResult r;
    Child child;
    if (!child.start(argv, out, dir.file("err"), {}, stdinPath)) return r;
    int status = 0;
    // A timeout or death by a signal leaves exitCode at -1.
    if (child.waitExit(bound, &status) && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    // Comes before the reads, so that a program past its bound is no longer writing. The reads
    // must happen here because the files go away with dir.
    child.stop();
    if (stdoutPath.empty()) r.out = readFile(out);
    r.err = readFile(dir.file("err"));
    return r;
}

std::string field(const std::string& text, const std::string& key)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The '=' is part of the comparison, so a longer key that merely starts with `key` does
        // not match. For Length, the first 7 characters must be "Length=" and the value starts at
        // index 7; it may be empty. The first matching line wins.
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    }
    return "<no " + key + ">";
}

std::string waitForStatus(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds bound,
                          const std::string& what)
{
    std::string text;
    // Assigning text inside the predicate hands the caller the very reply that satisfied done, not
    // a later one. Each request has its own default bound, so one slow reply can carry the wait
    // past `bound`.
    if (pollUntil([&] { return done(text = request("status")); }, bound)) return text;
    ADD_FAILURE() << "status did not show " << what << " within " << bound.count() << " ms; last status:\n" << text;
    return "";
}

std::string waitFinal(std::chrono::milliseconds bound)
{
    return waitForStatus([](const std::string& s) { return isFinal(field(s, "Status")); }, bound, "a final state");
}

std::string waitStatus(const std::string& name, std::chrono::milliseconds bound)
{
    return waitForStatus([&](const std::string& s) { return field(s, "Status") == name; }, bound, "Status=" + name);
}

std::string waitField(const std::string& key, const std::string& value, std::chrono::milliseconds bound)
{
    return waitForStatus([&](const std::string& s) { return field(s, key) == value; }, bound, key + "=" + value);
}

std::string runJob(const std::string& setArgs, std::chrono::milliseconds bound)
{
    std::string reply = request("set " + setArgs);
    // An accepted set or start is answered with nothing, so any text here is the refusal.
    if (!reply.empty()) {
        ADD_FAILURE() << "set " << setArgs << " -> " << reply;
        return "";
    }
    reply = request("start");
    if (!reply.empty()) {
        ADD_FAILURE() << "start -> " << reply;
        return "";
    }
    return waitFinal(bound);
}

// writeFile truncates, so what an earlier log held is lost.
void enableLog() { writeFile(kLogFile, ""); }

std::string logText() { return readFile(kLogFile); }

}  // namespace tvxtest
