#ifndef TVX_DIGESTREQUEST_H
#define TVX_DIGESTREQUEST_H

// The storage emulator's transport of the digest command: each command
// travels as a SCSI generic version-2 request (sg_header and command block),
// whose header the host's driver checks before the device sees the block.

#include <cstddef>

#include "DigestServer.h"
#include "Types.h"

namespace storageemu {

// The command block, its digests and the device's answers are the shared
// digest server's (DigestServer.h); this transport carries each command as a
// SCSI generic version-2 request, whose header the host's driver checks.
const size_t kHeaderLength = 36;   // sizeof(sg_header)
const size_t kRequestLength = 46;  // header and the 10-byte command block
const size_t kReadAheadReplyLength = kHeaderLength + kReadAheadBlocks * kDigestLength;  // 2084
const size_t kSingleReplyLength = kHeaderLength + kDigestLength;                        // 52

// Why a request is malformed. The header faults are refused the way the host's
// driver refuses them; the command block faults the way the device does (a
// CHECK CONDITION with ILLEGAL REQUEST sense).
enum class RequestFault {
    None,
    Length,       // the write is not 46 bytes
    PackLen,      // pack_len is not 46
    ReplyLen,     // reply_len does not match the form (2084 or 52)
    Opcode,       // byte 0 is not 0x3C
    Mode,         // byte 1 is not 0x01
    FormByte,     // byte 6 is neither 0x87 nor 0x00
    Window,       // 0x87: window 0 or not a multiple of 128; 0x00: sector count 0
    Control,      // byte 9 is not 0x00
};

struct DigestRequest {
    RequestFault fault;     // None: the fields below are valid
    Form form;
    DWORD startSector;      // first sector of block 0
    DWORD sectorsPerBlock;  // 1 to 511 (read-ahead) or 1 to 65535 (single)
    DWORD blocks;           // 128 or 1
    int packId;             // echoed in the reply header (when the header is whole)
    int replyLen;           // as the request gave it (when the header is whole)
};

// Parses one request as the node's write delivered it. Pure: no state, no
// system call; any bytes of any length are accepted and judged.
DigestRequest parseDigestRequest(const BYTE* data, size_t len);

}  // namespace storageemu

#endif
