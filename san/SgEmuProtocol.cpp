/*
 * Gathers a frame header and its payload into one socket message, and scatters a received message
 * back into the two, so message boundaries alone give the payload's length.
 */
#include "SgEmuProtocol.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

bool sgemu::sendFrame(int fd, DWORD type, DWORD seq, const void* payload, size_t len, int flags)
{
    EmuFrame frame{type, seq};
    iovec iov[2];
    iov[0].iov_base = &frame;
    iov[0].iov_len = sizeof frame;
    iov[1].iov_base = const_cast<void*>(payload);
    iov[1].iov_len = len;
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = iov;
    // With no payload the second vector is left out, so `payload` may be null when `len` is 0.
    msg.msg_iovlen = len > 0 ? 2 : 1;
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags) == static_cast<ssize_t>(sizeof frame + len);
}

ssize_t sgemu::recvFrame(int fd, EmuFrame* frame, void* payload, size_t cap, int flags, bool* eof)
{
    *eof = false;
    iovec iov[2];
    iov[0].iov_base = frame;
    iov[0].iov_len = sizeof *frame;
    iov[1].iov_base = payload;
    iov[1].iov_len = cap;
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t n;
    do {
        n = ::recvmsg(fd, &msg, flags);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
        *eof = true;
        return 0;
    }
    if (n < 0) return -1;
    // An oversized message is cut to fit the buffers, so `n` alone would pass for a full frame;
    // only MSG_TRUNC shows the loss.
    if (n < static_cast<ssize_t>(sizeof *frame) || (msg.msg_flags & MSG_TRUNC) != 0) {
        errno = EPROTO;
        return -1;
    }
    // A header-only message also gives 0; *eof tells it from a closed peer.
    return n - static_cast<ssize_t>(sizeof *frame);
}
