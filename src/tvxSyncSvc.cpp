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
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "Controller.h"
#include "LogWriter.h"
#include "ServiceLock.h"
#include "TimeSlice.h"
#include "TmpFiles.h"

int listen_socket = -1;

namespace {

const char kSocketPath[] = "/tmp/tvxSyncSvc.sock";
// Beside the socket: the lock that keeps a second service off it
// (ServiceLock.h).
const char kLockPath[] = "/tmp/tvxSyncSvc.lock";

// How long the one read of a request may wait for the client's first bytes.
// A client that sends nothing in this time is answered as an empty request,
// so a silent connection cannot hold the service.
const int kRequestWaitMs = 5000;

// How long a service that finds the lock held waits for the holder to
// answer at the socket, to name its pid: the holder binds the socket right
// after it took the lock.
const std::chrono::milliseconds kHolderAnswerWait(2000);

const char kUsage[] =
    "Usage: tvxSyncSvc\n"
    "The service that brings a local disk up to date from a SAN disk, block by\n"
    "block. It takes no options and reads no configuration: it serves the\n"
    "control socket /tmp/tvxSyncSvc.sock until it is killed, and refuses to\n"
    "start while another tvxSyncSvc serves it. Drive it with tvxSyncCtl; see\n"
    "tvxSyncSvc(8).\n";

void say(const std::string& text) { std::fprintf(stderr, "tvxSyncSvc: %s\n", text.c_str()); }

// Only root and the service's own user may command it.
bool peerMayCommand(int sid)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(sid, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == 0 || cred.uid == geteuid();
}

// " (it belongs to uid N)" for the file at `path`, "" when it cannot be seen.
std::string ownerClause(const char* path)
{
    struct stat st;
    if (lstat(path, &st) != 0) return "";
    return " (it belongs to uid " + std::to_string(st.st_uid) + ")";
}

// Who answers at the socket once `kind` has settled: a listener whose
// queue is full is asked again, and with `waitForService` so is a socket
// that nothing answers at yet, for at most kHolderAnswerWait.
SocketPeer settledPeer(bool waitForService)
{
    const auto deadline = std::chrono::steady_clock::now() + kHolderAnswerWait;
    for (;;) {
        SocketPeer peer = probeSocket(kSocketPath);
        bool settled = peer.kind != SocketPeer::BUSY && (!waitForService || peer.kind == SocketPeer::SERVICE);
        if (settled || std::chrono::steady_clock::now() >= deadline) return peer;
        timespec pauseFor{0, 20 * 1000 * 1000};
        nanosleep(&pauseFor, nullptr);
    }
}

// The refusal of a second service; the exit status.
int refuseSecond(const SocketPeer& peer)
{
    if (peer.kind == SocketPeer::SERVICE) {
        say("another tvxSyncSvc (pid " + std::to_string(peer.pid) + ") serves " + kSocketPath +
            "; this one does not start");
    } else if (peer.kind == SocketPeer::BUSY) {
        say(std::string("another tvxSyncSvc serves ") + kSocketPath +
            " (too busy to tell its pid); this one does not start");
    } else {
        say(std::string("another tvxSyncSvc holds ") + kLockPath + " but does not answer at " + kSocketPath +
            "; this one does not start");
    }
    return 1;
}

}  // namespace

int init()
{
    int sid = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sid < 0) {
        say(std::string("cannot make the control socket: ") + errnoText(errno));
        return -1;
    }
    // Removes a socket file left by an earlier run (the lock is held, so no
    // other service is bound to it). A directory planted at the name (by any
    // user, in the shared /tmp) cannot be unlinked and would keep the
    // service from ever starting: it is moved aside intact.
    int unlinkErr = 0;
    if (unlink(kSocketPath) != 0) {
        if (errno == EISDIR) moveAside(kSocketPath);
        else if (errno != ENOENT) unlinkErr = errno;
    }
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, kSocketPath, sizeof addr.sun_path - 1);
    // The socket file is created with mode 0600: no other user can connect.
    mode_t old = umask(0177);
    int rc = bind(sid, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int bindErr = errno;
    umask(old);
    if (rc != 0) {
        if (unlinkErr != 0) {
            say(std::string("cannot replace ") + kSocketPath + ownerClause(kSocketPath) + ": " +
                errnoText(unlinkErr));
        } else {
            say(std::string("cannot bind ") + kSocketPath + ": " + errnoText(bindErr));
        }
        return -1;
    }
    if (listen(sid, 1) != 0) {
        say(std::string("cannot listen on ") + kSocketPath + ": " + errnoText(errno));
        return -1;
    }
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

int main(int argc, char** argv)
{
    // Asked for help, it only answers: it does not start.
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Writing to a peer that has gone must not end the service; the socket
    // writes use MSG_NOSIGNAL, and nothing else may raise SIGPIPE either.
    signal(SIGPIPE, SIG_IGN);

    // One service per socket: the lock first, then the socket.
    int lockFd = -1;
    std::string why;
    switch (takeServiceLock(kLockPath, &lockFd, &why)) {
    case LockOutcome::TAKEN: break;
    case LockOutcome::HELD: return refuseSecond(settledPeer(true));
    case LockOutcome::ERROR: say(why + "; this one does not start"); return 1;
    }
    // A service that holds no lock (an older build) may still answer there.
    SocketPeer peer = settledPeer(false);
    if (peer.kind == SocketPeer::SERVICE) return refuseSecond(peer);
    // One whose queue stayed full is known only by the socket file's owner.
    struct stat st;
    if (peer.kind == SocketPeer::BUSY && lstat(kSocketPath, &st) == 0 && (st.st_uid == 0 || st.st_uid == geteuid()))
        return refuseSecond(peer);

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
