// Process entry of the service: creates the control socket and serves one
// request per connection, strictly one connection after another, for ever.
// Every command is delegated to the one Controller.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Controller.h"
#include "TimeSlice.h"
#include "TmpFiles.h"

int listen_socket = -1;

namespace {

const char kSocketPath[] = "/tmp/tvxSyncSvc.sock";

// How long the one read of a request may wait for the client's first bytes.
// A client that sends nothing in this time is answered as an empty request,
// so a silent connection cannot hold the service.
const int kRequestWaitMs = 5000;

// Only root and the service's own user may command it.
bool peerMayCommand(int sid)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(sid, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == 0 || cred.uid == geteuid();
}

// Renames `path` to a fresh name beside it ("PATH.planted-PID-N").
void moveAside(const char* path)
{
    for (int n = 0; n < 100; ++n) {
        char aside[128];
        std::snprintf(aside, sizeof aside, "%s.planted-%d-%d", path, static_cast<int>(getpid()), n);
        if (renameat2(AT_FDCWD, path, AT_FDCWD, aside, RENAME_NOREPLACE) == 0 || errno != EEXIST) return;
    }
}

}  // namespace

int init()
{
    int sid = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sid < 0) return -1;
    // Removes a socket file left by an earlier run. A directory planted at
    // the name (by any user, in the shared /tmp) cannot be unlinked and
    // would keep the service from ever starting: it is moved aside intact.
    if (unlink(kSocketPath) != 0 && errno == EISDIR) moveAside(kSocketPath);
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, kSocketPath, sizeof addr.sun_path - 1);
    // The socket file is created with mode 0600: no other user can connect.
    mode_t old = umask(0177);
    int rc = bind(sid, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (rc != 0) return -1;
    if (listen(sid, 1) != 0) return -1;
    listen_socket = sid;
    return 0;
}

int process()
{
    int sid = accept4(listen_socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (sid < 0) {
        // Nothing to answer (out of descriptors, or the client is gone);
        // pause briefly so a persistent failure cannot spin the loop.
        timespec pauseFor{0, 10 * 1000 * 1000};
        nanosleep(&pauseFor, nullptr);
        return 0;
    }
    if (!peerMayCommand(sid)) {
        close(sid);
        return 0;
    }
    char request[1024];
    char response[1024];
    std::memset(request, 0, sizeof request);
    pollfd p{sid, POLLIN, 0};
    if (poll(&p, 1, kRequestWaitMs) > 0) {
        ssize_t n = read(sid, request, sizeof request - 1);
        (void)n;  // a failed read leaves the empty request
    }
    int length = sizeof response;
    std::memset(response, 0, sizeof response);
    controller.execute(request, response, &length);
    // MSG_NOSIGNAL: a client that has gone costs its reply, not the service.
    ssize_t sent = send(sid, response, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)sent;
    close(sid);
    return 0;
}

int main(int, char**)
{
    // Writing to a peer that has gone must not end the service; the socket
    // writes use MSG_NOSIGNAL, and nothing else may raise SIGPIPE either.
    signal(SIGPIPE, SIG_IGN);
    // Requests are answered promptly even while a job keeps the processors
    // busy (the stage threads inherit the slice); where the kernel cannot do
    // it, the default slice serves.
    setTimeSlice(kServiceSliceUs);
    // A job's buffers go back to the system when it is released. Left to
    // itself, malloc raises its thresholds after freeing a large buffer (a
    // whole copy's 4 MiB), and then keeps the freed buffers of a later
    // compare-mode job (8 MiB of 64 KiB) in the heap while the service
    // waits; a fixed threshold keeps them mapped separately, and unmapped
    // when freed.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    removeStaleReplacements("/tmp/FailedSectors");
    int rc = init();
    if (rc != 0) return rc;
    for (;;) process();
}
