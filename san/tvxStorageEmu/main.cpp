// tvxStorageEmu: the storage server of an emulated SCSI host. See README.md
// for usage, the transport and the command's behaviour.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "SgEmuProtocol.h"
#include "StorageEmu.h"

namespace {

bool fillAddress(sockaddr_un* addr, const std::string& path)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// True when an emulator answers at the rendezvous.
bool rendezvousIsLive()
{
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_un addr;
    fillAddress(&addr, sgemu::kRendezvous);
    bool live = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return live;
}

// Listens on the rendezvous. The socket is bound and listening under a
// private name first and then hard-linked to the rendezvous, so the name
// appears only once connections are accepted, and link() fails rather than
// replacing a name that already exists. A name whose emulator no longer
// answers is stale and removed; a live one is left alone. Returns the
// listening descriptor and the socket's inode, or -1 with a message.
int listenRendezvous(ino_t* ino, std::string* error)
{
    const std::string temp = std::string(sgemu::kRendezvous) + "." + std::to_string(::getpid());
    sockaddr_un addr;
    if (!fillAddress(&addr, temp)) {
        *error = "socket path too long";
        return -1;
    }
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    ::unlink(temp.c_str());
    // Mode 0600: only this user (root, like the SCSI generic nodes) may connect.
    mode_t old = ::umask(0177);
    int bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0 || ::listen(s, 64) != 0) {
        *error = "cannot listen on " + temp + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        ::close(s);
        return -1;
    }
    bool linked = false;
    for (int attempt = 0; attempt < 2 && !linked; ++attempt) {
        if (::link(temp.c_str(), sgemu::kRendezvous) == 0) {
            linked = true;
            break;
        }
        if (errno != EEXIST) break;
        if (rendezvousIsLive()) {
            *error = std::string("another tvxStorageEmu already answers at ") + sgemu::kRendezvous;
            ::unlink(temp.c_str());
            ::close(s);
            return -1;
        }
        ::unlink(sgemu::kRendezvous);
    }
    if (!linked) {
        *error = std::string("cannot create ") + sgemu::kRendezvous + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        ::close(s);
        return -1;
    }
    struct stat st;
    *ino = ::stat(temp.c_str(), &st) == 0 ? st.st_ino : 0;
    ::unlink(temp.c_str());
    return s;
}

// Runs on its own thread with the signals below blocked everywhere else:
// SIGUSR1 ends a stall; SIGUSR2 prints the traffic counters; SIGTERM and
// SIGINT remove the rendezvous (when it is still this emulator's) and end the
// process.
void handleSignals(const sigset_t* set, storageemu::StorageServer* server, ino_t ino)
{
    for (;;) {
        int sig = 0;
        if (sigwait(set, &sig) != 0) continue;
        if (sig == SIGUSR1) {
            server->resume();
            continue;
        }
        if (sig == SIGUSR2) {
            std::printf("tvxStorageEmu: commands=%llu reply-bytes=%llu\n",
                        static_cast<unsigned long long>(server->commandCount()),
                        static_cast<unsigned long long>(server->replyBytes()));
            std::fflush(stdout);
            continue;
        }
        struct stat st;
        if (::stat(sgemu::kRendezvous, &st) == 0 && st.st_ino == ino) ::unlink(sgemu::kRendezvous);
        std::fflush(stdout);
        ::_exit(0);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    storageemu::Options options;
    std::string error;
    if (!storageemu::parseOptions(argc, argv, &options, &error)) {
        std::fprintf(stderr, "tvxStorageEmu: %s\n\n%s", error.c_str(), storageemu::usage().c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(storageemu::usage().c_str(), stdout);
        return 0;
    }

    ::signal(SIGPIPE, SIG_IGN);
    // A real storage server digests on processors of its own. This one shares
    // the host's, so it yields them to the host's own threads: every thread
    // of it (created below, they inherit it) runs kEmulatorNice steps below
    // the priority it was started with.
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0) ::setpriority(PRIO_PROCESS, 0, nice + storageemu::kEmulatorNice);
    // Blocked before any thread exists, so every thread inherits the mask
    // and only handleSignals receives them.
    static sigset_t set;  // outlives main: the signal thread keeps using it
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    storageemu::StorageServer server(options);
    if (!server.open(&error)) {
        std::fprintf(stderr, "tvxStorageEmu: %s\n", error.c_str());
        return 1;
    }
    ino_t ino = 0;
    int listenFd = listenRendezvous(&ino, &error);
    if (listenFd < 0) {
        std::fprintf(stderr, "tvxStorageEmu: %s\n", error.c_str());
        return 1;
    }
    std::thread(handleSignals, &set, &server, ino).detach();

    for (const storageemu::Export& e : server.exports())
        std::printf("tvxStorageEmu: /dev/sg%u is %s\n", e.node, e.path.c_str());
    std::printf("tvxStorageEmu: ready\n");
    std::fflush(stdout);

    server.serve(listenFd);
    std::fprintf(stderr, "tvxStorageEmu: accept: %s\n", std::strerror(errno));
    return 1;
}
