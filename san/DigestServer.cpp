/*
 * Turns a command block into a status, sense and MD5 digests. executeDigestCommand parses the
 * block first and touches the medium only if no fault was found. digestWindow then gets the size,
 * checks the start sector and reads the window once into scratch, from which digestBlocks covers
 * every block. No state is held here: scratch belongs to the caller, so commands running at the
 * same time need one each.
 */
#include "DigestServer.h"

#include <algorithm>
#include <vector>

#include "LaneMd5.h"

namespace storageemu {

namespace {

const BYTE kVendorMode = 0x01;
const BYTE kReadAheadForm = 0x87;
const BYTE kSingleForm = 0x00;

DigestOutcome good(size_t dataLength) { return DigestOutcome{kStatusGood, kNoSense, dataLength}; }
DigestOutcome checkCondition(const Sense& sense) { return DigestOutcome{kStatusCheckCondition, sense, 0}; }

}  // namespace

void digestBlocks(const BYTE* data, QWORD avail, QWORD blockBytes, DWORD blocks, BYTE* out)
{
    // All of them at once, in vector lanes: a block that crosses the end of
    // the disk is a shorter one, a block past it an empty one.
    std::vector<const BYTE*> at(blocks);
    std::vector<size_t> len(blocks);
    for (DWORD i = 0; i < blocks; ++i) {
        const QWORD off = i * blockBytes;
        // With avail 2560 and blockBytes 1024, block 2 starts at 2048 and gets 512 bytes, block 3
        // starts at 3072 and gets 0. Testing off first keeps avail - off from wrapping.
        len[i] = off < avail ? std::min(blockBytes, avail - off) : 0;
        // An empty block points at the start of data, so no pointer beyond the buffer is formed.
        at[i] = data + (len[i] > 0 ? off : 0);
    }
    md5Blocks(at.data(), len.data(), blocks, out);
}

DigestCdb parseDigestCdb(const BYTE* cdb, size_t len)
{
    DigestCdb r;
    r.fault = CdbFault::None;
    r.form = Form::ReadAhead;
    r.blocks = 0;
    r.startSector = 0;
    r.sectorsPerBlock = 0;
    // Must come first: the checks below index up to cdb[9].
    if (len < kDigestCdbLength) {
        r.fault = CdbFault::Length;
        return r;
    }
    if (cdb[0] != kReadBufferOpcode) {
        r.fault = CdbFault::Opcode;
        return r;
    }
    if (cdb[1] != kVendorMode) {
        r.fault = CdbFault::Mode;
        return r;
    }
    if (cdb[6] == kReadAheadForm) {
        r.form = Form::ReadAhead;
        r.blocks = kReadAheadBlocks;
    } else if (cdb[6] == kSingleForm) {
        r.form = Form::Single;
        r.blocks = 1;
    } else {
        r.fault = CdbFault::FormByte;
        return r;
    }
    DWORD length = static_cast<DWORD>(cdb[7]) << 8 | cdb[8];
    // Zero needs its own test, since 0 % 128 is 0 and would pass as a multiple.
    if (length == 0 || (r.form == Form::ReadAhead && length % kReadAheadBlocks != 0)) {
        r.fault = CdbFault::Window;
        return r;
    }
    if (cdb[9] != 0x00) {
        r.fault = CdbFault::Control;
        return r;
    }
    // A read-ahead window of 1024 sectors gives 8 per block.
    r.sectorsPerBlock = r.form == Form::ReadAhead ? length / kReadAheadBlocks : length;
    r.startSector = static_cast<DWORD>(cdb[2]) << 24 | static_cast<DWORD>(cdb[3]) << 16 |
                    static_cast<DWORD>(cdb[4]) << 8 | cdb[5];
    return r;
}

Sense senseOf(CdbFault fault)
{
    return fault == CdbFault::Opcode ? kInvalidOpcode : kInvalidField;
}

DigestOutcome digestWindow(const DigestCdb& cdb, DigestMedium& medium, std::vector<BYTE>* scratch, BYTE* out)
{
    // The disk's current size and bytes, read afresh for every command.
    QWORD size = 0;
    if (!medium.size(&size)) return checkCondition(kUnrecoveredRead);
    // Widened before multiplying: sector 8388608 is byte 2^32, which 32 bits cannot hold.
    const QWORD first = static_cast<QWORD>(cdb.startSector) * kSectorSize;
    // Also keeps size - first below from wrapping or being 0.
    if (first >= size) return checkCondition(kLbaOutOfRange);
    const QWORD blockBytes = static_cast<QWORD>(cdb.sectorsPerBlock) * kSectorSize;
    // scratch only grows, so it may be longer than this window; avail, not its size, bounds the
    // read and the digests.
    const QWORD avail = std::min(blockBytes * cdb.blocks, size - first);
    // One read of the part of the window that lies on the disk.
    if (scratch->size() < avail) scratch->resize(avail);
    // A short read fails the whole command before any digest is written.
    if (medium.read(scratch->data(), avail, first) < avail) return checkCondition(kUnrecoveredRead);
    digestBlocks(scratch->data(), avail, blockBytes, cdb.blocks, out);
    return good(cdb.blocks * kDigestLength);
}

DigestOutcome executeDigestCommand(const BYTE* cdb, size_t len, DigestMedium& medium, std::vector<BYTE>* scratch,
                                   BYTE* out)
{
    DigestCdb parsed = parseDigestCdb(cdb, len);
    if (parsed.fault != CdbFault::None) return checkCondition(senseOf(parsed.fault));
    return digestWindow(parsed, medium, scratch, out);
}

}  // namespace storageemu
