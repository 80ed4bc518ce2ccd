#include "SgDriverEmu.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

// How long open() and getIdLun() wait for the emulator's answer to a
// handshake; it answers at once unless it is hung.
const int kHandshakeMs = 10000;

long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A connection to the emulator, or -1 when none answers. The rendezvous lies
// in the world-writable /tmp, where any user can bind it first; the digests
// decide which blocks are copied, so only an emulator that runs as root or
// as this process's user is taken to answer.
int connectRendezvous()
{
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sgemu::kRendezvous, sizeof sgemu::kRendezvous);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        return -1;
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || (peer.uid != 0 && peer.uid != ::geteuid())) {
        ::close(s);
        return -1;
    }
    return s;
}

// One question and its answer on a fresh handshake connection `s`: the
// answer's payload length, or -1 when it did not come within kHandshakeMs.
ssize_t askEmulator(int s, DWORD type, const void* question, size_t qlen, sgemu::EmuFrame* answer,
                    void* payload, size_t cap)
{
    if (!sgemu::sendFrame(s, type, 0, question, qlen)) return -1;
    long long deadline = nowMs() + kHandshakeMs;
    for (;;) {
        long long left = deadline - nowMs();
        if (left <= 0) return -1;
        pollfd p{s, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR) return -1;
        if (r <= 0) continue;
        bool eof;
        ssize_t n = sgemu::recvFrame(s, answer, payload, cap, MSG_DONTWAIT, &eof);
        if (eof) return -1;
        if (n < 0 && errno == EAGAIN) continue;
        return n;
    }
}

// N of a node path "/dev/sgN" (N decimal without leading zeros), or -1.
long nodeNumber(const char* path)
{
    static const char kPrefix[] = "/dev/sg";
    const size_t prefixLen = sizeof kPrefix - 1;
    if (std::strncmp(path, kPrefix, prefixLen) != 0) return -1;
    const char* digits = path + prefixLen;
    size_t len = std::strlen(digits);
    if (len == 0 || len > 9 || (digits[0] == '0' && len > 1)) return -1;
    long n = 0;
    for (size_t i = 0; i < len; ++i) {
        if (digits[i] < '0' || digits[i] > '9') return -1;
        n = n * 10 + (digits[i] - '0');
    }
    return n;
}

}  // namespace

EmuSgDriver::EmuSgDriver() : timeoutOverrideMs(0) {}

EmuSgDriver::~EmuSgDriver() = default;

void EmuSgDriver::setTimeoutMs(int ms) { timeoutOverrideMs.store(ms); }

EmuSgDriver::Node* EmuSgDriver::findNode(int fd)
{
    std::lock_guard<std::mutex> lock(nodesMutex);
    auto it = nodes.find(fd);
    return it == nodes.end() ? nullptr : it->second.get();
}

int EmuSgDriver::open(const char* path, int flags)
{
    long n = nodeNumber(path);
    if (n < 0) return ::open(path, flags);
    return openNode(static_cast<unsigned>(n), flags);
}

int EmuSgDriver::openNode(unsigned n, int flags)
{
    int s = connectRendezvous();
    if (s < 0) {
        errno = ENOENT;
        return -1;
    }
    sgemu::EmuOpenNode question{n};
    sgemu::EmuFrame answer;
    sgemu::EmuNodeOpened opened;
    ssize_t len = askEmulator(s, sgemu::kOpenNode, &question, sizeof question, &answer, &opened, sizeof opened);
    if (len < 0) {
        ::close(s);
        errno = EIO;
        return -1;
    }
    if (answer.type != sgemu::kNodeOpened || len != static_cast<ssize_t>(sizeof opened)) {
        ::close(s);
        errno = ENOENT;
        return -1;
    }
    std::unique_ptr<Node> node(new Node());
    node->writable = (flags & O_ACCMODE) != O_RDONLY;
    node->idlun = opened.idlun;
    node->advertisedTimeoutMs = static_cast<int>(opened.timeoutMs);
    node->nextSeq = 1;
    node->outstanding = false;
    node->pendingSeq = 0;
    node->deadlineMs = 0;
    node->rx.resize(sgemu::kMaxPayload);
    // `s` is open, so no other thread can be handed this number until it is
    // closed through close(), which removes the entry first.
    std::lock_guard<std::mutex> lock(nodesMutex);
    nodes[s] = std::move(node);
    return s;
}

int EmuSgDriver::getIdLun(int fd, ScsiIdLun* idlun)
{
    if (Node* node = findNode(fd)) {
        *idlun = node->idlun;
        return 0;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    sgemu::EmuIdentify question;
    std::memset(&question, 0, sizeof question);
    if (S_ISBLK(st.st_mode)) {
        question.kind = sgemu::kBlockDevice;
        question.rdev = st.st_rdev;
    } else if (S_ISREG(st.st_mode)) {
        question.kind = sgemu::kRegularFile;
        question.dev = st.st_dev;
        question.ino = st.st_ino;
    } else {
        errno = ENOTTY;
        return -1;
    }
    int s = connectRendezvous();
    if (s < 0) {
        errno = ENOTTY;
        return -1;
    }
    sgemu::EmuFrame answer;
    ScsiIdLun found;
    ssize_t len = askEmulator(s, sgemu::kIdentify, &question, sizeof question, &answer, &found, sizeof found);
    ::close(s);
    if (len != static_cast<ssize_t>(sizeof found) || answer.type != sgemu::kIdentity) {
        errno = ENOTTY;
        return -1;
    }
    *idlun = found;
    return 0;
}

ssize_t EmuSgDriver::write(int fd, const void* buf, size_t count)
{
    if (Node* node = findNode(fd)) return writeNode(fd, node, buf, count);
    return ::write(fd, buf, count);
}

ssize_t EmuSgDriver::read(int fd, void* buf, size_t count)
{
    if (Node* node = findNode(fd)) return readNode(fd, node, buf, count);
    return ::read(fd, buf, count);
}

int EmuSgDriver::close(int fd)
{
    {
        // Removed before the real close: while `fd` is still open its number
        // cannot be reused by another thread's open, so no descriptor is ever
        // taken for a node it is not.
        std::lock_guard<std::mutex> lock(nodesMutex);
        nodes.erase(fd);
    }
    return ::close(fd);
}

ssize_t EmuSgDriver::writeNode(int fd, Node* node, const void* buf, size_t count)
{
    if (!node->writable) {
        errno = EBADF;
        return -1;
    }
    if (node->outstanding) {
        errno = EDOM;
        return -1;
    }
    if (count > sgemu::kMaxPayload) {
        errno = ENOMEM;
        return -1;
    }
    // MSG_DONTWAIT: a write to the SCSI generic driver queues the command and
    // returns; it never waits for the device. An emulator that has stopped
    // reading fills the socket's buffer, and the write then fails.
    if (!sgemu::sendFrame(fd, sgemu::kCommand, node->nextSeq, buf, count, MSG_DONTWAIT)) {
        errno = EIO;
        return -1;
    }
    int override = timeoutOverrideMs.load();
    int timeout = override > 0 ? override : node->advertisedTimeoutMs;
    node->outstanding = true;
    node->pendingSeq = node->nextSeq++;
    node->deadlineMs = nowMs() + timeout;
    return static_cast<ssize_t>(count);
}

ssize_t EmuSgDriver::readNode(int fd, Node* node, void* buf, size_t count)
{
    if (!node->outstanding) {
        errno = EIO;
        return -1;
    }
    for (;;) {
        long long left = node->deadlineMs - nowMs();
        if (left <= 0) {
            // The command is abandoned: its reply, should it still come, has
            // a sequence number no later read waits for and is discarded.
            node->outstanding = false;
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        sgemu::EmuFrame frame;
        bool eof;
        ssize_t len = sgemu::recvFrame(fd, &frame, node->rx.data(), node->rx.size(), MSG_DONTWAIT, &eof);
        if (eof) break;
        if (len < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            break;
        }
        if (frame.type != sgemu::kReply) break;
        if (frame.seq != node->pendingSeq) continue;  // the late reply of an abandoned command
        node->outstanding = false;
        size_t n = static_cast<size_t>(len) < count ? static_cast<size_t>(len) : count;
        std::memcpy(buf, node->rx.data(), n);
        return static_cast<ssize_t>(n);
    }
    // The emulator is gone or broke the protocol: the command cannot finish.
    node->outstanding = false;
    errno = EIO;
    return -1;
}
