#include "ClientLock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "LockFiles.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often a client that waits for the lock tries again.
const auto kRetry = std::chrono::milliseconds(5);

// Whether this process holds the lock (a second take would wait on itself).
std::atomic<bool> holding{false};

// The tests' hook: stops this process once, before the first take for the
// request named in TVXSYNCCTL_TEST_STOP_BEFORE.
void stopIfAsked(const char* request)
{
    static std::atomic<bool> stopped{false};
    const char* at = std::getenv("TVXSYNCCTL_TEST_STOP_BEFORE");
    if (at == nullptr || std::strcmp(at, request) != 0 || stopped.exchange(true)) return;
    raise(SIGSTOP);
}

// The lock file, opened (made when it is not there): a descriptor, or -1
// with *why. Anything planted at its name is moved aside when this process
// may do so.
int openLockFile(const std::string& path, std::string* why)
{
    for (int round = 0; round < 3; ++round) {
        // O_NOFOLLOW: a planted link is not followed; O_NONBLOCK: a planted
        // FIFO does not hold the open; 0600: no other user can open it to
        // hold the lock.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        std::string wrong;
        struct stat st;
        if (fd >= 0) {
            wrong = fstat(fd, &st) == 0 ? untrustedFile(st) : std::string(std::strerror(errno));
            if (wrong.empty()) return fd;
            ::close(fd);
        } else {
            const int err = errno;
            if (lstat(path.c_str(), &st) != 0) {
                *why = "cannot open " + path + ": " + std::strerror(err);
                return -1;
            }
            wrong = S_ISLNK(st.st_mode) ? "it is a symbolic link" : untrustedFile(st);
            if (wrong.empty()) {
                *why = "cannot open " + path + ": " + std::strerror(err);
                return -1;
            }
        }
        if (!moveAside(path)) {
            *why = "cannot use " + path + " (" + wrong + ") nor move it aside: " + std::strerror(errno);
            return -1;
        }
    }
    *why = "cannot take " + path + ": something is planted at its name again and again";
    return -1;
}

// The pid the holder wrote in the lock file; 0 when there is none.
pid_t holderOf(int fd)
{
    std::string text;
    if (!readWhole(fd, &text)) return 0;
    return static_cast<pid_t>(std::atol(text.c_str()));
}

}  // namespace

std::optional<ClientLock> ClientLock::take(const std::string& socketPath, const char* request,
                                           std::chrono::milliseconds bound, std::string* why)
{
    stopIfAsked(request);
    const std::string path = clientLockPath(socketPath);
    if (holding.load()) {
        *why = "this client already holds " + path;
        return std::nullopt;
    }
    const int fd = openLockFile(path, why);
    if (fd < 0) return std::nullopt;
    const Clock::time_point deadline = Clock::now() + bound;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *why = "cannot lock " + path + ": " + std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (Clock::now() >= deadline) {
            const pid_t holder = holderOf(fd);
            *why = "another tvxSyncCtl" + (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string()) +
                   " has held " + path + " for more than " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) + " s" +
                   (holder > 0 && processStopped(holder) ? "; it is stopped (kill -CONT " + std::to_string(holder) +
                                                               " lets it go on)"
                                                         : "");
            ::close(fd);
            return std::nullopt;
        }
        std::this_thread::sleep_for(kRetry);
    }
    // The holder's pid, for those that wait (the file was checked: a plain
    // file of this user or root, one link).
    const std::string pid = std::to_string(getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // Only the name of the holder is lost; the lock is held.
    }
    holding = true;
    return ClientLock(fd);
}

ClientLock::ClientLock(ClientLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ClientLock::~ClientLock()
{
    if (fd_ < 0) return;
    ::close(fd_);  // lets go of the lock
    holding = false;
}

bool processStopped(pid_t pid)
{
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string stat;
    const bool read = readWhole(fd, &stat);
    ::close(fd);
    // "PID (COMMAND) STATE ...": the command may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    if (!read || close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state == 'T' || state == 't';
}
