#ifndef TVX_SGDRIVEREMU_H
#define TVX_SGDRIVEREMU_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "SgDriver.h"
#include "SgEmuProtocol.h"

// The SCSI generic layer of an emulated host: its "/dev/sgN" nodes are the
// disks that a running tvxStorageEmu exports, reached through
// sgemu::kRendezvous. Only an emulator running as root or as this process's
// user counts: one of another user is treated as no emulator at all. Every
// other path is a real file or block device and is opened, read, written and
// closed with the real system calls; for those, getIdLun asks the emulator
// whether it exports that very file or device.
//
// A node's descriptor is the real socket descriptor of its connection, so
// close() is a real close and every descriptor shows in /proc/self/fd.
// Node descriptors are close-on-exec. Reads and writes on a node always
// block (O_NONBLOCK is not emulated).
//
// Thread safety: calls on different descriptors may come from any threads at
// once. Calls on one descriptor come from one thread at a time (the caller
// orders any hand-over). setTimeoutMs may be called from any thread.
//
// On a node, one command is in flight at a time:
// - write() sends the request as one command and returns `count`; -1 with
//   EBADF when the node was opened read-only, EDOM while a command written
//   earlier has not been read, EIO when the emulator is gone, ENOMEM above
//   sgemu::kMaxPayload bytes.
// - read() waits for that command's reply until the command's time-out,
//   counted from its write; then it returns min(count, reply size) bytes.
//   -1 with ETIMEDOUT when the time-out passes (the command is abandoned),
//   EIO when no command is outstanding or the emulator is gone. A reply that
//   arrives for an abandoned command is discarded, never taken as the reply
//   of a later one.
class EmuSgDriver : public SgDriver {
public:
    EmuSgDriver();
    ~EmuSgDriver() override;

    // "/dev/sgN" (N decimal): -1 with ENOENT when no emulator answers or it
    // has no node N. Any other path: ::open.
    int open(const char* path, int flags) override;
    // A node: its device's identity. A real descriptor: the identity of the
    // export that is this file (regular file: same st_dev and st_ino) or this
    // block device (same st_rdev); -1 with ENOTTY when it is not exported or
    // no emulator answers, with fstat's errno when that fails.
    int getIdLun(int fd, ScsiIdLun* idlun) override;
    ssize_t write(int fd, const void* buf, size_t count) override;
    ssize_t read(int fd, void* buf, size_t count) override;
    int close(int fd) override;

    // The command time-out of every node of this layer, in ms, overriding the
    // one the emulator advertises when a node opens; 0 or less restores the
    // emulator's. For in-process tests.
    void setTimeoutMs(int ms);

private:
    // One open node. Created by open() on the calling thread; afterwards
    // touched only by the thread that calls on its descriptor.
    struct Node {
        bool writable;
        ScsiIdLun idlun;
        int advertisedTimeoutMs;
        DWORD nextSeq;       // number of the next command
        bool outstanding;    // a command was written and its reply not read
        DWORD pendingSeq;    // its number
        long long deadlineMs;  // steady-clock ms at which it times out
        std::vector<BYTE> rx;  // receive area of kMaxPayload bytes
    };

    // The node of `fd`, or nullptr for a real descriptor. The pointer stays
    // valid until close(fd), which only the descriptor's own thread calls.
    Node* findNode(int fd);
    int openNode(unsigned n, int flags);
    ssize_t writeNode(int fd, Node* node, const void* buf, size_t count);
    ssize_t readNode(int fd, Node* node, void* buf, size_t count);

    std::mutex nodesMutex;
    std::map<int, std::unique_ptr<Node>> nodes;  // guarded by nodesMutex
    std::atomic<int> timeoutOverrideMs;
};

#endif
