#include "ControlClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

const char kServiceSocketPath[] = "/tmp/tvxSyncSvc.sock";

namespace {

using Clock = std::chrono::steady_clock;

// The users whose socket this client talks to: root, which normally runs the
// service, and the client's own user.
bool trustedUid(uid_t uid) { return uid == 0 || uid == geteuid(); }

// Milliseconds left until `deadline`, at least 0.
long long msLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? left : 0;
}

std::string seconds(std::chrono::milliseconds d)
{
    long long ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

// Closes the descriptor on every path out of exchange().
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

ControlClient::ControlClient(std::string socketPath, std::chrono::milliseconds bound)
    : socketPath_(std::move(socketPath)), bound_(bound)
{
}

ControlClient::Outcome ControlClient::exchange(const std::string& request, std::string* reply,
                                               std::string* error, pid_t* peer) const
{
    const Clock::time_point deadline = Clock::now() + bound_;
    reply->clear();
    error->clear();
    const std::string& path = socketPath_;

    if (request.size() > kMaxRequestBytes) {
        *error = "the request is " + std::to_string(request.size()) + " bytes long, but the service at " + path +
                 " reads at most " + std::to_string(kMaxRequestBytes) + "; nothing was sent";
        return TOO_LONG;
    }

    // The file first: a name planted by another user is refused before any
    // connection is made, with a message that says whose it is.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        *error = "cannot reach the service at " + path + ": " + std::strerror(errno) + " (is tvxSyncSvc running?)";
        return UNREACHABLE;
    }
    if (!S_ISSOCK(st.st_mode)) {
        *error = "refusing " + path + ": it is not a socket (another program or user may have put it there)";
        return UNTRUSTED;
    }
    if (!trustedUid(st.st_uid)) {
        *error = "refusing " + path + ": the socket belongs to uid " + std::to_string(st.st_uid) +
                 ", neither root nor you (uid " + std::to_string(geteuid()) +
                 "); another user may have planted it. Nothing was sent";
        return UNTRUSTED;
    }

    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return FAILED;
    }
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        *error = "socket path " + path + " is too long";
        return FAILED;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());

    // The service serves one connection at a time with a listen queue of
    // one, so a blocking connect waits while it is busy with another client.
    // On a UNIX socket that wait is bounded by the send time-out, which also
    // bounds the write below; on expiry connect fails with EAGAIN.
    long long left = msLeft(deadline);
    timeval tv;
    tv.tv_sec = static_cast<time_t>(left / 1000);
    tv.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // 0 would mean "wait for ever"
    if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        *error = std::string("setsockopt: ") + std::strerror(errno);
        return FAILED;
    }
    int rc;
    do {
        rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR && msLeft(deadline) > 0);
    if (rc != 0) {
        if (errno == EAGAIN || errno == EINPROGRESS || errno == EINTR) {
            *error = "the service at " + path + " did not accept a connection within " + seconds(bound_);
            return TIMED_OUT;
        }
        if (errno == EACCES) {
            // The service runs: its socket's mode keeps this user out.
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            // (Its owner is root or this user: any other was refused above.)
            *error = "cannot use the service at " + path + ": " + std::strerror(errno) +
                     (st.st_uid == 0 ? std::string(": the socket is root's (mode ") + mode +
                                           "): only root may talk to the service; run tvxSyncCtl as root (sudo)"
                                     : std::string(": the socket's mode (") + mode + ") lets no one connect");
            return UNREACHABLE;
        }
        *error = "cannot reach the service at " + path + ": " + std::strerror(errno) + " (is tvxSyncSvc running?)";
        return UNREACHABLE;
    }

    // The process that listens, not only the file, must be trusted: the
    // name may have been swapped between the lstat and the connect.
    ucred cred;
    socklen_t credLen = sizeof cred;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0) {
        *error = "cannot check who serves " + path + ": " + std::strerror(errno) + ". Nothing was sent";
        return FAILED;
    }
    if (!trustedUid(cred.uid)) {
        *error = "refusing " + path + ": it is served by uid " + std::to_string(cred.uid) + " (pid " +
                 std::to_string(cred.pid) + "), neither root nor you (uid " + std::to_string(geteuid()) +
                 "); another user may have planted it. Nothing was sent";
        return UNTRUSTED;
    }

    if (peer != nullptr) *peer = cred.pid;

    // The service interprets exactly what its one read delivers, so the
    // request goes out in one write; a short write would change its meaning.
    if (!request.empty()) {
        ssize_t n;
        do {
            n = send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR && msLeft(deadline) > 0);
        if (n != static_cast<ssize_t>(request.size())) {
            if (n < 0 && errno == EAGAIN) {
                *error = "the service at " + path + " did not take the request within " + seconds(bound_);
                return TIMED_OUT;
            }
            *error = "cannot send the request to " + path + ": " +
                     (n < 0 ? std::strerror(errno) : "only part of it was written");
            return FAILED;
        }
    }
    // End of request: the service need not wait for more (an empty request
    // is answered at once instead of after the service's read time-out).
    shutdown(fd.get(), SHUT_WR);

    char buf[4096];
    for (;;) {
        left = msLeft(deadline);
        if (left == 0) {
            *error = "no complete reply from the service at " + path + " within " + seconds(bound_);
            return TIMED_OUT;
        }
        pollfd p{fd.get(), POLLIN, 0};
        rc = poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno != EINTR) {
            *error = std::string("poll: ") + std::strerror(errno);
            return FAILED;
        }
        if (rc <= 0) continue;
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n == 0) return OK;  // the service's close ends the reply
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            *error = "cannot read the reply from " + path + ": " + std::strerror(errno);
            return FAILED;
        }
        reply->append(buf, static_cast<size_t>(n));
    }
}
