#ifndef TVX_SGEMUPROTOCOL_H
#define TVX_SGEMUPROTOCOL_H

#include <sys/types.h>

#include <cstddef>

#include "SgDriver.h"
#include "Types.h"

// The transport between the emulated SCSI generic layer (EmuSgDriver) and the
// storage emulator (tvxStorageEmu). Both ends run on one host, so integers
// travel in the host's byte order.
//
// The emulator listens on a SOCK_SEQPACKET UNIX socket at kRendezvous; one
// send is one message. Every message starts with an EmuFrame.
//
// A connection is either a node or one identity question:
// - node: the client sends kOpenNode (payload: EmuOpenNode); the emulator
//   answers kNodeOpened (payload: EmuNodeOpened) or kNoNode. After
//   kNodeOpened the client sends kCommand frames (payload: the bytes written
//   to the node as a SCSI generic version-2 request: sg_header and command
//   block) and the emulator answers each with one kReply frame carrying the
//   command's seq; replies come in command order. A reply's payload is what
//   the device did: an sg_header with the command's SCSI status
//   (target_status, driver_status and sense_buffer; result 0 for whatever
//   the device answered, non-zero only for a request the host's driver
//   itself would refuse), then the bytes the device sent, possibly fewer than
//   asked for or none. The emulated driver turns it into what a read of the
//   node returns.
// - identity: the client sends kIdentify (payload: EmuIdentify); the emulator
//   answers kIdentity (payload: the export's ScsiIdLun) or kNotExported and
//   the client closes.
// A frame of an unknown type, or one too short for its type, ends the
// connection.
namespace sgemu {

const char kRendezvous[] = "/tmp/tvxStorageEmu.sock";

enum FrameType : DWORD {
    kOpenNode = 1,
    kNodeOpened = 2,
    kNoNode = 3,
    kIdentify = 4,
    kIdentity = 5,
    kNotExported = 6,
    kCommand = 7,
    kReply = 8,
};

struct EmuFrame {
    DWORD type;  // FrameType
    DWORD seq;   // kCommand: the client's number; kReply: the command's number; else 0
};

struct EmuOpenNode {
    DWORD node;  // N of "/dev/sgN"
};

struct EmuNodeOpened {
    ScsiIdLun idlun;   // the node's device
    DWORD timeoutMs;   // how long a command may take before it fails
};

enum IdentifyKind : DWORD {
    kBlockDevice = 1,  // match `rdev` against an exported block device's st_rdev
    kRegularFile = 2,  // match `dev` and `ino` against an exported file's
};

struct EmuIdentify {
    DWORD kind;  // IdentifyKind
    DWORD pad;
    QWORD rdev;
    QWORD dev;
    QWORD ino;
};

// The highest N of a node "/dev/sgN" an emulator may give.
const int kMaxNode = 31;

// The largest payload either side sends or accepts in one frame.
const size_t kMaxPayload = 65536;

// Sends `frame` {type, seq} and `len` bytes of `payload` as one message
// (MSG_NOSIGNAL, plus `flags`). False unless the whole message went out.
bool sendFrame(int fd, DWORD type, DWORD seq, const void* payload, size_t len, int flags = 0);
// Receives one message (recvmsg with `flags`, retried on EINTR) into `frame`
// and `payload`: the payload's length (at most `cap`); 0 with *eof when the
// peer has closed; -1 when the call failed, or with errno EPROTO for a
// message shorter than a frame or longer than `cap`.
ssize_t recvFrame(int fd, EmuFrame* frame, void* payload, size_t cap, int flags, bool* eof);

}  // namespace sgemu

#endif
