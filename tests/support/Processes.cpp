/*
 * Runs child processes for the tests and sees to their end. Child forks and execs a program, and
 * its running() is the one place that reaps it, so signal, waitExit and stop go through it.
 * runInChild runs a function in a forked copy and returns its exit code. Squatter forks a listener
 * as nobody that reports over a pipe: first a ready mark, then one byte count per connection,
 * which connections() collects.
 */
#include "support/Processes.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/Harness.h"

namespace tvxtest {

namespace {

using Clock = std::chrono::steady_clock;

bool dropToNobody()
{
    // Groups and gid go before the uid, because a process that has given up root may no longer
    // change them. Real, effective and saved ids are set together, so no saved root id remains to
    // return to.
    gid_t g = nogroupGid();
    uid_t u = nobodyUid();
    return setgroups(0, nullptr) == 0 && setresgid(g, g, g) == 0 && setresuid(u, u, u) == 0;
}

// Reaps `pid` within `bound`; kills it with SIGKILL when it is still running
// then. Returns its wait status, or -1 when it had to be killed.
int reapWithin(pid_t pid, std::chrono::milliseconds bound)
{
    int st = 0;
    bool reaped = false, gone = false;
    pollUntil(
        [&] {
            pid_t r = waitpid(pid, &st, WNOHANG);
            reaped = r == pid;
            // No such child, for instance because it was reaped elsewhere: the pid may belong to
            // another process by now, so it isn't killed.
            gone = r < 0 && errno != EINTR;
            return reaped || gone;
        },
        bound, std::chrono::milliseconds(5));
    if (reaped) return st;
    if (gone) return -1;
    kill(pid, SIGKILL);
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

// In a child between fork and exec: the file at `path`, opened with
// `flags`, becomes descriptor `target` ("" or a failed open: unchanged).
void redirect(const std::string& path, int flags, int target)
{
    if (path.empty()) return;
    int fd = open(path.c_str(), flags, 0644);
    if (fd >= 0) dup2(fd, target);
}

}  // namespace

Child::~Child()
{
    if (pid_ > 0 && !reaped_) stop();
}

bool Child::start(const std::vector<std::string>& argv, const std::string& stdoutPath,
                  const std::string& stderrPath, const std::vector<std::string>& env, const std::string& stdinPath)
{
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The environment is built before fork: the child only execs.
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        // The length includes the '=', so a replacement for CI= compares 3 characters and leaves a
        // variable CIX= in place.
        size_t nameLen = eq != nullptr ? static_cast<size_t>(eq - *e) + 1 : std::strlen(*e);
        bool replaced = false;
        for (const auto& v : env) replaced = replaced || v.compare(0, nameLen, *e, nameLen) == 0;
        if (!replaced) envp.push_back(*e);
    }
    for (const auto& v : env) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after the prctl; a changed parent pid
        // shows it died before. The kernel counts the forking thread as the parent, so start()
        // from a short-lived thread would end the child with that thread.
        if (getppid() != parent) _exit(127);
        redirect(stdinPath, O_RDONLY, 0);
        redirect(stdoutPath, O_WRONLY | O_CREAT | O_TRUNC, 1);
        redirect(stderrPath, O_WRONLY | O_CREAT | O_TRUNC, 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    pid_ = pid;
    reaped_ = false;
    return true;
}

bool Child::running()
{
    if (pid_ <= 0 || reaped_) return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = st;
        return false;
    }
    return true;
}

void Child::signal(int sig)
{
    // running() has just found the child unreaped, and even if it exits now, its pid stays
    // reserved until a later waitpid, so the signal can't hit another process.
    if (running()) ::kill(pid_, sig);
}

bool Child::waitExit(std::chrono::milliseconds bound, int* status)
{
    if (pid_ <= 0) return false;
    if (!pollUntil([this] { return !running(); }, bound, std::chrono::milliseconds(5))) return false;
    if (status) *status = status_;
    return true;
}

int Child::stop()
{
    if (pid_ <= 0) return 0;
    signal(SIGTERM);
    if (!waitExit(std::chrono::milliseconds(5000))) {
        signal(SIGKILL);
        waitExit(std::chrono::milliseconds(5000));
    }
    return status_;
}

int runInChild(const std::function<int()>& body, std::chrono::milliseconds bound, bool asNobody)
{
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (asNobody && !dropToNobody()) _exit(126);
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be written twice. Only the low 8 bits survive: 256 comes back as
        // 0, -1 as 255.
        _exit(body() & 0xff);
    }
    int st = reapWithin(pid, bound);
    if (st == -1 || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

uid_t nobodyUid()
{
    const passwd* pw = getpwnam("nobody");
    return pw != nullptr ? pw->pw_uid : 65534;
}

gid_t nogroupGid()
{
    const group* gr = getgrnam("nogroup");
    return gr != nullptr ? gr->gr_gid : 65534;
}

Squatter::~Squatter()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        reapWithin(pid_, std::chrono::milliseconds(5000));
    }
    if (reportFd_ >= 0) close(reportFd_);
}

bool Squatter::start(const std::string& path, std::chrono::milliseconds bound)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // System calls only from here on: the test process may have threads.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(fds[0]);
        int out = fds[1];
        if (!dropToNobody()) _exit(126);
        int ls = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            chmod(addr.sun_path, 0777) != 0 || listen(ls, 8) != 0) {
            _exit(125);
        }
        if (write(out, "R\n", 2) != 2) _exit(124);
        for (;;) {
            int c = accept(ls, nullptr, nullptr);
            if (c < 0) continue;
            long total = 0;
            char buf[4096];
            for (;;) {
                pollfd p{c, POLLIN, 0};
                // A client that sends nothing for 5 s is taken as finished, so it can't hold up
                // the next connection for good.
                if (poll(&p, 1, 5000) <= 0) break;
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                total += n;
            }
            close(c);
            char line[32];
            int len = std::snprintf(line, sizeof line, "%ld\n", total);
            if (write(out, line, static_cast<size_t>(len)) != len) _exit(123);
        }
    }
    // With the parent's copy closed, the child's death shows as end of file on the pipe, so
    // start() and connections() needn't wait out the bound.
    close(fds[1]);
    pid_ = pid;
    reportFd_ = fds[0];
    auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{reportFd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0) continue;
        char c[2];
        // The ready mark is one 2-byte write, which a pipe delivers whole. End of file gives 0
        // bytes and false; pid_ is already set, so the destructor still cleans up.
        ssize_t n = read(reportFd_, c, 2);
        return n == 2 && c[0] == 'R';
    }
    return false;
}

std::vector<long> Squatter::connections(size_t atLeast, std::chrono::milliseconds bound)
{
    auto deadline = Clock::now() + bound;
    for (;;) {
        size_t nl;
        // Only whole lines are taken: after 12, a line feed and 3, the 12 goes to seen_ and the 3
        // waits in pending_ for its rest. seen_ is kept between calls, so atLeast counts earlier
        // connections too.
        while ((nl = pending_.find('\n')) != std::string::npos) {
            seen_.push_back(std::stol(pending_.substr(0, nl)));
            pending_.erase(0, nl + 1);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{reportFd_, POLLIN, 0};
        // Past the deadline, still collect what has already been reported.
        int timeout = seen_.size() >= atLeast || left <= 0 ? 0 : static_cast<int>(left);
        if (poll(&p, 1, timeout) <= 0) {
            if (seen_.size() >= atLeast || Clock::now() >= deadline) return seen_;
            continue;
        }
        char buf[256];
        ssize_t n = read(reportFd_, buf, sizeof buf);
        if (n <= 0) return seen_;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace tvxtest
