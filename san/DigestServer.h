#ifndef TVX_DIGESTSERVER_H
#define TVX_DIGESTSERVER_H

// The storage server's digest command at the level of the command block: a
// CDB comes in, a SCSI status, sense and the digests go out. Both transports
// of the storage server use it: the emulator's socket transport
// (StorageEmu.cpp, which adds the SCSI generic header's checks and its own
// misbehaviours) and tvxScsiTarget's kernel target (the userspace backstore's
// command ring).
//
// The command is READ BUFFER (0x3C) in the vendor mode 01h:
//   byte 1     mode, exactly 0x01
//   bytes 2-5  start sector, big-endian
//   byte 6     form: 0x87 read-ahead (128 blocks), 0x00 single (one block)
//   bytes 7-8  read-ahead: the window, sectors per block x 128 (a non-zero
//              multiple of 128); single: the block's sector count (non-zero)
//   byte 9     control, exactly 0x00
// The data-in is 16 bytes of MD5 per block, block i covering the sectors from
// start + i x sectors per block.

#include <cstddef>
#include <vector>

#include "ScsiSense.h"
#include "Types.h"

namespace storageemu {

const size_t kDigestLength = 16;
const DWORD kReadAheadBlocks = 128;
const DWORD kSectorSize = 512;
const size_t kDigestCdbLength = 10;
const BYTE kReadBufferOpcode = 0x3C;
// The largest data-in of the command: 128 digests.
const size_t kMaxDigestData = kReadAheadBlocks * kDigestLength;  // 2048

enum class Form { ReadAhead, Single };

// Why a command block is malformed; each is answered CHECK CONDITION,
// ILLEGAL REQUEST (INVALID COMMAND OPERATION CODE for Opcode, INVALID FIELD
// IN CDB for the others).
enum class CdbFault {
    None,
    Length,    // fewer than 10 bytes
    Opcode,    // byte 0 is not 0x3C
    Mode,      // byte 1 is not 0x01
    FormByte,  // byte 6 is neither 0x87 nor 0x00
    Window,    // 0x87: window 0 or not a multiple of 128; 0x00: sector count 0
    Control,   // byte 9 is not 0x00
};

struct DigestCdb {
    CdbFault fault;         // None: every field below is valid
    Form form;              // valid once the form byte was read (fault not Length, Opcode, Mode, FormByte)
    DWORD blocks;           // 128 or 1, likewise
    DWORD startSector;      // first sector of block 0
    DWORD sectorsPerBlock;  // 1 to 511 (read-ahead) or 1 to 65535 (single)
};

// Parses a command block. Pure: any bytes of any length are accepted and
// judged, in the order of the fields above (the first fault found counts).
DigestCdb parseDigestCdb(const BYTE* cdb, size_t len);

// The bytes a digest command reads: the disk's current size and contents.
// Called on the thread that runs the command; read() may also be called on
// a thread of the DigestPool that digestWindow is given (one read at a
// time, in the window's order).
class DigestMedium {
public:
    virtual ~DigestMedium() = default;
    // The disk's size in bytes; false when it cannot be told.
    virtual bool size(QWORD* bytes) = 0;
    // Reads `len` bytes at `offset`: the number read, fewer on an error.
    virtual QWORD read(BYTE* data, QWORD len, QWORD offset) = 0;
    // The window [offset, offset + len) has been read and digested (or its
    // read failed): a medium that leaves the host's page cache to the host
    // releases those pages here. Once per window, on the command's thread.
    virtual void windowDone(QWORD offset, QWORD len)
    {
        (void)offset;
        (void)len;
    }
};

class DigestPool;

// What the device answers: GOOD with `dataLength` bytes of data-in, or
// CHECK CONDITION with `sense` and no data.
struct DigestOutcome {
    BYTE status;
    Sense sense;
    size_t dataLength;
};

// The digests of the well-formed command `cdb` (fault None) over `medium`
// into `out` (cdb.blocks x 16 bytes), each over the disk's bytes as they are
// now. A start sector whose first byte lies at or past the end of the disk
// fails with LOGICAL BLOCK ADDRESS OUT OF RANGE; a block that crosses the end
// gets the digest of its bytes that exist, a block wholly past it the digest
// of the empty message (neither can equal a whole local block); a size or a
// read that fails is a MEDIUM ERROR, UNRECOVERED READ ERROR. `scratch` holds
// the window's bytes and is kept by the caller between commands. With a
// `pool`, the window is cut into one part per thread of it, each a whole
// number of vectors of the multi-block digest: one thread reads the parts
// in order, a call each, and the pool's threads digest each part as soon as
// it has been read. Without one, the window is read with one call and
// digested on the calling thread.
DigestOutcome digestWindow(const DigestCdb& cdb, DigestMedium& medium, std::vector<BYTE>* scratch, BYTE* out,
                           DigestPool* pool = nullptr);

// The whole command: parses `cdb` and answers it, a malformed one with its
// ILLEGAL REQUEST. `out` has room for kMaxDigestData bytes.
DigestOutcome executeDigestCommand(const BYTE* cdb, size_t len, DigestMedium& medium, std::vector<BYTE>* scratch,
                                   BYTE* out);

// The sense a malformed command block is answered with.
Sense senseOf(CdbFault fault);

// Each block's digest over the bytes of the window `data` (`avail` bytes
// long, read from the disk) that belong to it: a block that crosses the end
// of the disk covers fewer bytes, a block wholly past it none (the digest of
// the empty message). 16 bytes per block into `out`.
void digestBlocks(const BYTE* data, QWORD avail, QWORD blockBytes, DWORD blocks, BYTE* out);

}  // namespace storageemu

#endif
