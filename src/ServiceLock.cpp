#include "ServiceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "LogWriter.h"

namespace {

// What is wrong with the file at the lock's name for this process, "" when
// it is a lock it may take: a plain file of its user with one link.
std::string foreignLock(const struct stat& st)
{
    if (!S_ISREG(st.st_mode)) return "it is not a plain file";
    if (st.st_uid != geteuid()) return "it belongs to uid " + std::to_string(st.st_uid);
    if (st.st_nlink != 1) return "it has " + std::to_string(st.st_nlink) + " links";
    return "";
}

}  // namespace

bool moveAside(const char* path)
{
    for (int n = 0; n < 100; ++n) {
        char aside[128];
        std::snprintf(aside, sizeof aside, "%s.planted-%d-%d", path, static_cast<int>(getpid()), n);
        if (renameat2(AT_FDCWD, path, AT_FDCWD, aside, RENAME_NOREPLACE) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

LockOutcome takeServiceLock(const char* path, int* fd, std::string* why)
{
    // A few rounds: a name moved aside may be planted again at once.
    for (int round = 0; round < 3; ++round) {
        // O_NOFOLLOW: a planted link is not followed; O_NONBLOCK: a planted
        // FIFO does not hold the open. Created with mode 0600, so that no
        // other user can open it to hold the lock.
        int f = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        std::string wrong;
        if (f >= 0) {
            struct stat st;
            if (fstat(f, &st) != 0) {
                int err = errno;
                ::close(f);
                *why = "cannot examine " + std::string(path) + ": " + errnoText(err);
                return LockOutcome::ERROR;
            }
            wrong = foreignLock(st);
            if (wrong.empty()) {
                if (flock(f, LOCK_EX | LOCK_NB) == 0) {
                    *fd = f;
                    return LockOutcome::TAKEN;
                }
                int err = errno;
                ::close(f);
                if (err == EWOULDBLOCK) return LockOutcome::HELD;
                *why = "cannot lock " + std::string(path) + ": " + errnoText(err);
                return LockOutcome::ERROR;
            }
            ::close(f);
        } else {
            const int err = errno;
            struct stat st;
            if (lstat(path, &st) != 0) {
                *why = "cannot open " + std::string(path) + ": " + errnoText(err);
                return LockOutcome::ERROR;
            }
            wrong = S_ISLNK(st.st_mode) ? "it is a symbolic link" : foreignLock(st);
            // A file of this user with one link that cannot be opened (its
            // mode was changed): nothing of anyone else's to move aside.
            if (wrong.empty()) {
                *why = "cannot open " + std::string(path) + ": " + errnoText(err);
                return LockOutcome::ERROR;
            }
        }
        if (!moveAside(path)) {
            int err = errno;
            *why = "cannot use " + std::string(path) + " (" + wrong + ") nor move it aside: " + errnoText(err);
            return LockOutcome::ERROR;
        }
    }
    *why = "cannot take " + std::string(path) + ": something is planted at its name again and again";
    return LockOutcome::ERROR;
}

SocketPeer probeSocket(const char* path)
{
    SocketPeer peer;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return peer;
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    // A UNIX stream connect completes at once when the listener's queue has
    // room (the listener's credentials are taken then), and fails with
    // EAGAIN when it has none.
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
            peer.pid = cred.pid;
            peer.uid = cred.uid;
            peer.kind = cred.uid == 0 || cred.uid == geteuid() ? SocketPeer::SERVICE : SocketPeer::STRANGER;
        }
    } else if (errno == EAGAIN) {
        peer.kind = SocketPeer::BUSY;
    } else if (errno == EACCES || errno == EPERM) {
        peer.kind = SocketPeer::NO_ACCESS;
    }
    ::close(s);
    return peer;
}
