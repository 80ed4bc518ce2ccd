/*
 * Starts the two daemons as Child processes and decides when they are usable. Both constructors
 * poll until the daemon proves itself or dies: the emulator by a line in its output file, the
 * service by answering a probe on its socket. A daemon that dies early thus ends the wait without
 * using up the bound. Both then check once more that the child runs, and otherwise record a test
 * failure with text from exitText.
 */
#include "support/Launchers.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "support/Harness.h"
#include "support/Paths.h"

namespace tvxtest {

namespace {

const auto kReadyBound = std::chrono::milliseconds(10000);
const char kEmuReadyLine[] = "tvxStorageEmu: ready\n";

using Clock = std::chrono::steady_clock;

// How a child that should still run ended, for a failure message.
std::string exitText(Child& child)
{
    // A zero bound makes this a single check without waiting; a child already reaped by running()
    // still yields its stored status.
    int status = 0;
    if (!child.waitExit(std::chrono::milliseconds(0), &status)) {
        return "did not answer within " + std::to_string(kReadyBound.count() / 1000) + " s";
    }
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status)) + " before it answered";
    return "ended by signal " + std::to_string(WTERMSIG(status)) + " before it answered";
}

// One probe of the control socket: true when the listener is process `pid`
// and it answered an empty request, the reply read until it closed, by
// `deadline`.
bool servedBy(pid_t pid, Clock::time_point deadline)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kControlSocket);
    ucred cred{};
    socklen_t len = sizeof cred;
    // For a connecting client SO_PEERCRED names the process that called listen(), not whoever owns
    // the socket file. Closing the write side makes the request empty: the listener reads end of
    // file with no data before it.
    bool ours = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid == pid &&
                shutdown(fd, SHUT_WR) == 0;
    std::string reply;
    while (ours) {
        // The deadline is the caller's for all probes together, so a listener that accepts and
        // stays silent can't stretch the wait past it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            ours = false;
            break;
        }
        char buf[1024];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return ours && !reply.empty();
}

}  // namespace

StorageEmu::StorageEmu(const std::vector<std::string>& exports, const std::vector<std::string>& options,
                       const std::string& logDir, const std::vector<std::string>& command)
    : logDir_(logDir)
{
    std::vector<std::string> argv = command.empty() ? std::vector<std::string>{binPath("tvxStorageEmu")} : command;
    for (const auto& e : exports) {
        argv.push_back("--export");
        argv.push_back(e);
    }
    argv.insert(argv.end(), options.begin(), options.end());
    // The ready line of an earlier emulator that wrote here must not count.
    removePath(outPath());
    removePath(errPath());
    // start() truncates both files too, but in the child after the fork, so without the removal
    // the first poll could still read the old text.
    if (!child_.start(argv, outPath(), errPath())) {
        ADD_FAILURE() << "tvxStorageEmu: fork failed";
        return;
    }
    bool ready = false;
    pollUntil(
        [&] {
            ready = readFile(outPath()).find(kEmuReadyLine) != std::string::npos;
            return ready || !child_.running();
        },
        kReadyBound);
    // A child may print the line and then exit, so it is checked again.
    ok_ = ready && child_.running();
    if (!ok_) ADD_FAILURE() << "tvxStorageEmu " << exitText(child_) << "; its standard error:\n" << readFile(errPath());
}

Service::Service(const std::string& program, const std::vector<std::string>& env, const std::string& stderrPath)
{
    if (!child_.start({binPath(program)}, "", stderrPath, env)) {
        ADD_FAILURE() << program << ": fork failed";
        return;
    }
    const auto deadline = Clock::now() + kReadyBound;
    bool served = false;
    pollUntil([&] { return (served = servedBy(child_.pid(), deadline)) || !child_.running(); }, kReadyBound);
    ok_ = served && child_.running();
    if (!ok_) ADD_FAILURE() << program << " " << exitText(child_) << " on " << kControlSocket;
}

}  // namespace tvxtest
