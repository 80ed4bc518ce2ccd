#ifndef TVX_SGDRIVEREMU_H
#define TVX_SGDRIVEREMU_H

#include <scsi/sg.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Mutex.h"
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
// On a node, one command is in flight at a time, and the node behaves as the
// kernel's SCSI generic driver does (the emulator plays the device, this layer
// the driver):
// - write() takes a version-2 request (sg_header and command block, sent to
//   the emulator as it is) or a version-3 one (an sg_io_hdr with interface
//   'S' and SG_DXFER_FROM_DEV: its command block is sent with a version-2
//   header asking for dxfer_len bytes) and returns `count`; -1 with EBADF
//   when the node was opened read-only, EDOM while a command written earlier
//   has not been read, EIO when the emulator is gone, EINVAL or ENOSYS for a
//   version-3 header the driver would refuse, ENOMEM above
//   sgemu::kMaxPayload bytes.
// - read() waits for that command's reply until the command's time-out,
//   counted from its write. The device's data lands in the node's reserve
//   buffer, which keeps what earlier commands left there: a refused command
//   (CHECK CONDITION, no data) or a short transfer reads back the stale bytes
//   behind what the device sent, as on a real host. Version 2: the header
//   the emulator sent (result 0 whatever the SCSI status; target_status,
//   driver_status and the sense bytes tell a refusal) and the reserve
//   buffer, min(count, reply_len) bytes in all. Version 3: the caller's
//   header with status, masked_status, host_status, driver_status, sb_len_wr,
//   resid and info filled, the sense bytes at sbp and dxfer_len bytes of the
//   reserve buffer at dxferp; returns `count`. When the time-out passes the
//   command completes as the kernel completes a timed-out one: host status
//   DID_TIME_OUT (result EBUSY), no data. -1 with EIO when no command is
//   outstanding or the emulator is gone. A reply that arrives for a
//   timed-out command is discarded, never taken as the reply of a later one.
// - A version-3 command's time-out is the smaller of its header's and the
//   emulator's (or the one setTimeoutMs sets).
class EmuSgDriver : public SgDriver {
public:
    EmuSgDriver();
    ~EmuSgDriver() override;

    // "/dev/sgN" (N decimal): -1 with ENOENT when no emulator answers or it
    // has no node N (O_NONBLOCK is accepted and has no effect). Any other
    // path: ::open.
    int open(const char* path, int flags) override;
    // A node: its device's identity. A real descriptor: the identity of the
    // export that is this file (regular file: same st_dev and st_ino) or this
    // block device (same st_rdev); -1 with ENOTTY when it is not exported,
    // with kNoEmulator when no emulator answers at the rendezvous, with
    // fstat's errno when that fails.
    int getIdLun(int fd, ScsiIdLun* idlun) override;
    ssize_t write(int fd, const void* buf, size_t count) override;
    ssize_t read(int fd, void* buf, size_t count) override;
    int close(int fd) override;
    // A node: nothing to do. A real descriptor: fcntl.
    int setBlocking(int fd) override;
    // A node: a character device with no facts. A real descriptor: as on a
    // real host (sysfs names no SCSI generic node for an image file or a
    // loop device, so the query scans the emulated nodes).
    int describe(int fd, DeviceFacts* facts) override;
    // 0 to 31: the numbers an emulator may give its nodes.
    std::vector<int> genericNodes() override;
    // kNoEmulator: no storage emulator answers at the rendezvous, named.
    std::string layerProblem(int err) override;
    // The errno of a call that found no emulator to ask.
    static constexpr int kNoEmulator = EHOSTDOWN;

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
        std::chrono::steady_clock::time_point deadline;  // when it times out
        bool pendingV3;        // it came with a version-3 header, kept in v3
        sg_io_hdr v3;
        int replyLen;          // a version-2 command's reply_len
        std::vector<BYTE> rx;  // receive area of kMaxPayload bytes
        std::vector<BYTE> reserve;  // the descriptor's data buffer
    };

    // The node of `fd`, or nullptr for a real descriptor. The pointer stays
    // valid until close(fd), which only the descriptor's own thread calls.
    Node* findNode(int fd);
    int openNode(unsigned n, int flags);
    ssize_t writeNode(int fd, Node* node, const void* buf, size_t count);
    ssize_t readNode(int fd, Node* node, void* buf, size_t count);
    // Hands the reply `payload` (the device's header and data) to the reader
    // in the form of the command's interface.
    ssize_t deliver(Node* node, const BYTE* payload, size_t len, void* buf, size_t count);

    Mutex nodesMutex;
    std::map<int, std::unique_ptr<Node>> nodes GUARDED_BY(nodesMutex);
    std::atomic<int> timeoutOverrideMs;
};

#endif
