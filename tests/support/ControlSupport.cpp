/*
 * Runs test code and helpers in processes of their own: the real service, a function in a forked
 * child, and a listener owned by nobody. The listener in Squatter reports to the test through a
 * pipe, first "R" once it listens, then one decimal line for each connection. start consumes the
 * "R" line and connections parses the rest, so start must have succeeded before connections is
 * called. runInChild and the Squatter destructor both collect their child through reapWithin.
 */
#include "support/ControlSupport.h"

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
#include <thread>

namespace tvxtest {

namespace {

using Clock = std::chrono::steady_clock;

// The order matters: once the uid is given up, the process may no longer change its groups.
// Setting the real, effective and saved ids together leaves no way back to the old user.
bool dropToNobody()
{
    gid_t g = nogroupGid();
    uid_t u = nobodyUid();
    return setgroups(0, nullptr) == 0 && setresgid(g, g, g) == 0 && setresuid(u, u, u) == 0;
}

// Reaps `pid` within `bound`; kills it with SIGKILL when it is still running
// then. Returns its wait status, or -1 when it had to be killed.
int reapWithin(pid_t pid, std::chrono::milliseconds bound)
{
    auto deadline = Clock::now() + bound;
    int st = 0;
    for (;;) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return st;
        if (r < 0 && errno != EINTR) return -1;
        // Checked after waitpid, so even a bound of zero looks at the child once.
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    // The blocking wait after the kill leaves no zombie behind; it is repeated only when a signal
    // interrupts it.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

}  // namespace

const char kControlSocket[] = "/tmp/tvxSyncSvc.sock";
const char kFailedSectorsFile[] = "/tmp/FailedSectors";
const char kLogFile[] = "/tmp/tovrex.log";

const std::string kEchoDefaults =
    "SourceDisk=\nDestinationDisk=\nSourceOffset=0\nDestinationOffset=0\nLength=0\n"
    "BlockSize=65536\nBlockCount=16\nAlignSize=512\nMicroScan=no\n";

const std::string kStatusAtStart =
    "Status=Free\nSourceDisk=\nDestinationDisk=\nSourceOffset=0\nDestinationOffset=0\nLength=0\n"
    "BlockSize=65536\nBlockCount=16\nAlignSize=512\nMicroScan=no\n\n"
    "ReadLocalSize=0\nSameDataSize=0\nReadRemoteSize=0\nWriteLocalSize=0\nUsedSeconds=0\n\n"
    "CurrentSpeed=0.0 MB/s\nAverageSpeed=0.0 MB/s\n\nFailedSectorCount=0\n";

void removePath(const std::string& path)
{
    // lstat looks at the link itself, so a link to a directory is unlinked and its target stays,
    // and a dangling link is still found.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        shell("rm -rf '" + path + "'");
    } else {
        unlink(path.c_str());
    }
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

int runInChild(const std::function<int()>& body, std::chrono::milliseconds bound, bool asNobody)
{
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A failed drop shows to the caller as result 126, so a body should not use that value
        // itself.
        if (asNobody && !dropToNobody()) _exit(126);
        // _exit skips the exit handlers and stdio buffers copied from the test process. An exit
        // status has 8 bits: 256 arrives as 0 and -1 as 255.
        _exit(body() & 0xff);
    }
    int st = reapWithin(pid, bound);
    if (st == -1 || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

bool ServiceProcess::start(std::chrono::milliseconds bound)
{
    if (!child_.start({binPath("tvxSyncSvc")})) return false;
    auto deadline = Clock::now() + bound;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kControlSocket);
    // A service that exits early ends the wait at once instead of using up the bound.
    while (Clock::now() < deadline && child_.running()) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        bool ours = false;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            // The probe sends nothing: the service answers an empty request,
            // which changes nothing, and the answer is dropped.
            ucred cred{};
            socklen_t len = sizeof cred;
            // The kernel supplies the pid of the process that called listen, so a foreign socket
            // at the same path fails the comparison and the probing goes on.
            ours = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid == child_.pid();
        }
        close(fd);
        if (ours) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

Squatter::~Squatter()
{
    // pid_ is -1 until start has forked, and kill with -1 would signal every process this one may
    // signal.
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
        // Dropping before bind makes nobody the owner of the socket file.
        if (!dropToNobody()) _exit(126);
        int ls = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        // bind creates the file with a mode cut by the umask, hence the chmod, which lets other
        // users connect. listen comes last, so "R" is sent only when connections can be taken.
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
                // The 5 seconds start anew after each chunk; a client silent for that long ends
                // its count.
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
    // With the parent's write end closed, a child that exits during setup gives end of file below,
    // and start returns false without waiting out the bound.
    close(fds[1]);
    // Stored before the wait, so the destructor also reaps a listener that never became ready.
    pid_ = pid;
    reportFd_ = fds[0];
    auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{reportFd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0) continue;
        char c[2];
        // Exactly the two bytes of "R\n" are taken, so no later count is swallowed and no letter
        // reaches std::stol.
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
        // Only whole lines are parsed: "12\n0\n3" yields 12 and 0, and "3" stays until its newline
        // arrives. seen_ is kept between calls, so atLeast counts from the start of the listener,
        // not from the previous call.
        while ((nl = pending_.find('\n')) != std::string::npos) {
            seen_.push_back(std::stol(pending_.substr(0, nl)));
            pending_.erase(0, nl + 1);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{reportFd_, POLLIN, 0};
        // Past the deadline, still collect what has already been reported.
        int timeout = seen_.size() >= atLeast || left <= 0 ? 0 : static_cast<int>(left);
        if (poll(&p, 1, timeout) <= 0) {
            // Also reached when poll was interrupted; without enough counts or a passed deadline
            // the wait resumes.
            if (seen_.size() >= atLeast || Clock::now() >= deadline) return seen_;
            continue;
        }
        char buf[256];
        ssize_t n = read(reportFd_, buf, sizeof buf);
        // End of file means the listener is gone and no more counts can come.
        if (n <= 0) return seen_;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace tvxtest
