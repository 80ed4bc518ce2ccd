#include "DigestServer.h"

#include <algorithm>
#include <condition_variable>
#include <vector>

#include "DigestPool.h"
#include "LaneMd5.h"
#include "Mutex.h"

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

DigestOutcome digestWindow(const DigestCdb& cdb, DigestMedium& medium, std::vector<BYTE>* scratch, BYTE* out,
                           DigestPool* pool)
{
    // The disk's current size and bytes, read afresh for every command.
    QWORD size = 0;
    if (!medium.size(&size)) return checkCondition(kUnrecoveredRead);
    const QWORD first = static_cast<QWORD>(cdb.startSector) * kSectorSize;
    if (first >= size) return checkCondition(kLbaOutOfRange);
    const QWORD blockBytes = static_cast<QWORD>(cdb.sectorsPerBlock) * kSectorSize;
    const QWORD avail = std::min(blockBytes * cdb.blocks, size - first);
    if (scratch->size() < avail) scratch->resize(avail);

    // The parts: whole vectors of blocks (a vector costs the same with one
    // lane used as with all), as evenly spread over the threads as they go.
    const DWORD lanes = std::max<DWORD>(1, md5LaneWidth());
    const DWORD vectors = (cdb.blocks + lanes - 1) / lanes;
    const DWORD parts = pool != nullptr ? std::min<DWORD>(pool->threads(), vectors) : 1;
    // Part k's blocks and their bytes on the disk, [from, to) of the window.
    struct Part {
        DWORD b0, b1;
        QWORD from, to;
    };
    auto partOf = [&](DWORD k) {
        Part p;
        p.b0 = std::min(cdb.blocks, k * vectors / parts * lanes);
        p.b1 = std::min(cdb.blocks, (k + 1) * vectors / parts * lanes);
        p.from = std::min<QWORD>(p.b0 * blockBytes, avail);
        p.to = std::min<QWORD>(p.b1 * blockBytes, avail);
        return p;
    };
    auto digestPart = [&](const Part& p) {
        digestBlocks(scratch->data() + p.from, p.to - p.from, blockBytes, p.b1 - p.b0, out + p.b0 * kDigestLength);
    };

    bool readFailed = false;
    if (parts == 1) {
        // One read of the part of the window that lies on the disk.
        readFailed = medium.read(scratch->data(), avail, first) < avail;
        if (!readFailed) digestPart(partOf(0));
    } else {
        // One thread reads the parts in order, each with one call into its
        // place in `scratch`: one stream front to back, as the system's
        // read-ahead wants it (parts read at once on several threads made
        // it read in single pages, and took four times the processor time
        // on ext4 with cold caches). Each part is digested on another thread
        // as soon as it has been read, while the next is read.
        //  - Work 0 is the reader; work k > 0 digests part k - 1 once
        //    `partsRead` has passed it. The pool takes a call's works in
        //    order, so the reader has been taken before any digest that
        //    waits for it, and the reader waits for nothing: every wait ends.
        //  - A part's bytes are written by the reader before it counts the
        //    part under `mutex` and read by its digest after it saw the
        //    count under `mutex`; no part's bytes are written afterwards.
        //  - A failed read ends the reading: the parts not read are not
        //    digested, and the command fails.
        Mutex mutex;
        std::condition_variable_any partRead;
        DWORD partsRead = 0;  // guarded by mutex
        bool failed = false;  // guarded by mutex
        pool->run(parts + 1, [&](unsigned work) {
            if (work == 0) {
                for (DWORD k = 0; k < parts; ++k) {
                    const Part p = partOf(k);
                    const bool ok = p.to == p.from ||
                                    medium.read(scratch->data() + p.from, p.to - p.from, first + p.from) == p.to - p.from;
                    {
                        MutexLock lock(&mutex);
                        if (ok) ++partsRead;
                        else failed = true;
                    }
                    partRead.notify_all();
                    if (!ok) return;
                }
                return;
            }
            const DWORD k = work - 1;
            {
                MutexLock lock(&mutex);
                while (partsRead <= k && !failed) partRead.wait(mutex);
                if (partsRead <= k) return;
            }
            digestPart(partOf(k));
        });
        readFailed = failed;
    }
    medium.windowDone(first, avail);
    if (readFailed) return checkCondition(kUnrecoveredRead);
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
