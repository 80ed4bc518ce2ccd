#include "SgDriverEmu.h"

#include "SgDriverLinux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The sg_header fields of a command the driver completes by itself, and
// what its version-2 `result` becomes: the kernel derives it from the host
// status alone.
const int kHostTimedOut = 0x03;  // DID_TIME_OUT
const int kTimedOutResult = EBUSY;
const unsigned kDriverSense = 0x08;  // DRIVER_SENSE: sense bytes are filled
const size_t kHeaderBytes = sizeof(sg_header);
const size_t kV2SenseBytes = sizeof(sg_header::sense_buffer);

// How long open() and getIdLun() wait for the emulator's answer to a
// handshake; it answers at once unless it is hung.
const int kHandshakeMs = 10000;

// The whole milliseconds from now to `deadline`, rounded up: a wait of that
// length never ends before the deadline, as a command's time-out never ends
// before the time given to it. 0 once the deadline has passed.
int msUntil(std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    auto left = deadline - steady_clock::now();
    return left <= left.zero() ? 0 : static_cast<int>(ceil<milliseconds>(left).count());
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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeMs);
    for (;;) {
        int left = msUntil(deadline);
        if (left <= 0) return -1;
        pollfd p{s, POLLIN, 0};
        int r = ::poll(&p, 1, left);
        if (r < 0 && errno != EINTR) return -1;
        if (r <= 0) continue;
        bool eof;
        ssize_t n = sgemu::recvFrame(s, answer, payload, cap, MSG_DONTWAIT, &eof);
        if (eof) return -1;
        if (n < 0 && errno == EAGAIN) continue;
        return n;
    }
}

// N of a node path "/dev/sgN", or -1.
long nodeNumber(const char* path)
{
    static const char kDev[] = "/dev/";
    const size_t devLen = sizeof kDev - 1;
    return std::strncmp(path, kDev, devLen) == 0 ? genericNodeNumber(path + devLen) : -1;
}

}  // namespace

EmuSgDriver::EmuSgDriver() : timeoutOverrideMs(0) {}

EmuSgDriver::~EmuSgDriver() = default;

void EmuSgDriver::setTimeoutMs(int ms) { timeoutOverrideMs.store(ms); }

EmuSgDriver::Node* EmuSgDriver::findNode(int fd)
{
    MutexLock lock(&nodesMutex);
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
    node->deadline = {};
    node->pendingV3 = false;
    std::memset(&node->v3, 0, sizeof node->v3);
    node->replyLen = 0;
    node->rx.resize(sgemu::kMaxPayload);
    node->reserve.assign(sgemu::kMaxPayload, 0);
    // `s` is open, so no other thread can be handed this number until it is
    // closed through close(), which removes the entry first.
    MutexLock lock(&nodesMutex);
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
        errno = kNoEmulator;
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

std::string EmuSgDriver::layerProblem(int err)
{
    if (err != kNoEmulator) return "";
    return std::string("no storage emulator answers at ") + sgemu::kRendezvous +
           " (tvxStorageEmu may not be running: start it with the disk exported)";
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

int EmuSgDriver::setBlocking(int fd)
{
    if (findNode(fd) != nullptr) return 0;
    return setRealBlocking(fd);
}

int EmuSgDriver::describe(int fd, DeviceFacts* facts)
{
    if (findNode(fd) != nullptr) return 0;
    return describeRealDevice(fd, facts);
}

std::vector<int> EmuSgDriver::genericNodes()
{
    std::vector<int> all;
    for (int n = 0; n <= sgemu::kMaxNode; ++n) all.push_back(n);
    return all;
}

int EmuSgDriver::close(int fd)
{
    {
        // Removed before the real close: while `fd` is still open its number
        // cannot be reused by another thread's open, so no descriptor is ever
        // taken for a node it is not.
        MutexLock lock(&nodesMutex);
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
    int override = timeoutOverrideMs.load();
    int timeout = override > 0 ? override : node->advertisedTimeoutMs;

    // The driver tells the interfaces apart by the second int: a version-3
    // header has a negative data direction where version 2 has reply_len.
    const BYTE* bytes = static_cast<const BYTE*>(buf);
    int second = 0;
    if (count >= 2 * sizeof(int)) std::memcpy(&second, bytes + sizeof(int), sizeof second);
    std::vector<BYTE> request;
    const void* send = buf;
    size_t sendLen = count;
    if (second < 0) {
        sg_io_hdr h;
        if (count < sizeof h) {
            errno = EINVAL;
            return -1;
        }
        std::memcpy(&h, buf, sizeof h);
        if (h.interface_id != 'S') {
            errno = ENOSYS;
            return -1;
        }
        // Only what the digest query sends is emulated: one command block,
        // data from the device into one buffer.
        if (h.dxfer_direction != SG_DXFER_FROM_DEV || h.iovec_count != 0 || h.cmd_len < 6 || h.cmd_len > 16 ||
            h.cmdp == nullptr || (h.dxfer_len > 0 && h.dxferp == nullptr)) {
            errno = EINVAL;
            return -1;
        }
        if (h.dxfer_len > node->reserve.size() || kHeaderBytes + h.cmd_len > sgemu::kMaxPayload) {
            errno = ENOMEM;
            return -1;
        }
        // The emulator takes the command with a version-2 header.
        sg_header old;
        std::memset(&old, 0, sizeof old);
        old.pack_len = static_cast<int>(kHeaderBytes + h.cmd_len);
        old.reply_len = static_cast<int>(kHeaderBytes + h.dxfer_len);
        old.pack_id = h.pack_id;
        request.resize(kHeaderBytes + h.cmd_len);
        std::memcpy(request.data(), &old, sizeof old);
        std::memcpy(request.data() + kHeaderBytes, h.cmdp, h.cmd_len);
        send = request.data();
        sendLen = request.size();
        if (h.timeout > 0 && (override <= 0) && static_cast<unsigned>(timeout) > h.timeout)
            timeout = static_cast<int>(h.timeout);
        node->v3 = h;
        node->pendingV3 = true;
    } else {
        node->pendingV3 = false;
        node->replyLen = second;
    }
    // MSG_DONTWAIT: a write to the SCSI generic driver queues the command and
    // returns; it never waits for the device. An emulator that has stopped
    // reading fills the socket's buffer, and the write then fails.
    if (!sgemu::sendFrame(fd, sgemu::kCommand, node->nextSeq, send, sendLen, MSG_DONTWAIT)) {
        errno = EIO;
        return -1;
    }
    node->outstanding = true;
    node->pendingSeq = node->nextSeq++;
    node->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    return static_cast<ssize_t>(count);
}

ssize_t EmuSgDriver::readNode(int fd, Node* node, void* buf, size_t count)
{
    if (!node->outstanding) {
        errno = EIO;
        return -1;
    }
    if (node->pendingV3 && count < sizeof(sg_io_hdr)) {
        errno = EINVAL;
        return -1;
    }
    for (;;) {
        int left = msUntil(node->deadline);
        if (left <= 0) {
            // The command is given up as the kernel gives up a timed-out one:
            // it completes with DID_TIME_OUT and no data. Its reply, should
            // it still come, has a sequence number no later read waits for
            // and is discarded.
            node->outstanding = false;
            sg_header timedOut;
            std::memset(&timedOut, 0, sizeof timedOut);
            timedOut.result = kTimedOutResult;
            timedOut.host_status = kHostTimedOut;
            return deliver(node, reinterpret_cast<const BYTE*>(&timedOut), sizeof timedOut, buf, count);
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, left);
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
        if (frame.type != sgemu::kReply || static_cast<size_t>(len) < kHeaderBytes) break;
        if (frame.seq != node->pendingSeq) continue;  // the late reply of a timed-out command
        node->outstanding = false;
        return deliver(node, node->rx.data(), static_cast<size_t>(len), buf, count);
    }
    // The emulator is gone or broke the protocol: the command cannot finish.
    node->outstanding = false;
    errno = EIO;
    return -1;
}

ssize_t EmuSgDriver::deliver(Node* node, const BYTE* payload, size_t len, void* buf, size_t count)
{
    sg_header device;
    std::memcpy(&device, payload, sizeof device);
    // What the device sent lands in the reserve buffer; the rest of it keeps
    // the bytes of earlier commands.
    const size_t sent = std::min(len - kHeaderBytes, node->reserve.size());
    std::memcpy(node->reserve.data(), payload + kHeaderBytes, sent);

    if (!node->pendingV3) {
        size_t total = std::max(kHeaderBytes, static_cast<size_t>(std::max(node->replyLen, 0)));
        total = std::min({total, count, kHeaderBytes + node->reserve.size()});
        if (total < kHeaderBytes) {
            std::memcpy(buf, &device, total);
            return static_cast<ssize_t>(total);
        }
        std::memcpy(buf, &device, kHeaderBytes);
        std::memcpy(static_cast<BYTE*>(buf) + kHeaderBytes, node->reserve.data(), total - kHeaderBytes);
        return static_cast<ssize_t>(total);
    }

    sg_io_hdr h = node->v3;
    h.masked_status = static_cast<unsigned char>(device.target_status);
    h.status = static_cast<unsigned char>(device.target_status << 1);
    h.msg_status = 0;
    h.host_status = static_cast<unsigned short>(device.host_status);
    h.driver_status = static_cast<unsigned short>(device.driver_status);
    h.sb_len_wr = 0;
    if ((device.driver_status & kDriverSense) != 0 && h.sbp != nullptr) {
        h.sb_len_wr = static_cast<unsigned char>(std::min<size_t>(h.mx_sb_len, kV2SenseBytes));
        std::memcpy(h.sbp, device.sense_buffer, h.sb_len_wr);
    }
    h.resid = static_cast<int>(h.dxfer_len - std::min<size_t>(sent, h.dxfer_len));
    h.duration = 0;
    h.info = (h.status != 0 || h.host_status != 0 || h.driver_status != 0) ? SG_INFO_CHECK : SG_INFO_OK;
    if (h.dxfer_len > 0) std::memcpy(h.dxferp, node->reserve.data(), h.dxfer_len);
    std::memcpy(buf, &h, sizeof h);
    return static_cast<ssize_t>(count);
}
