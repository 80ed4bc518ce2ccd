#include "CompareThread.h"

#include <fcntl.h>
#include <scsi/sg.h>

#include <cstdio>
#include <cstring>

#include "Buffer.h"
#include "BufferBatch.h"
#include "BufferQueue.h"
#include "Controller.h"
#include "SgDriver.h"

// ===========================================================================
// Remote digest query over the SCSI generic driver
//
// openSGbySD, getChecksumAhead and clearChecksumCache use no field of the
// object. Every system access goes through sgDriver(), so the same node scan,
// request bytes and read-ahead cache run against the real driver, the
// emulated storage server and the tests' recording layers.
// ===========================================================================

namespace {

// The digest command: SCSI READ BUFFER (0x3C) in the vendor-specific mode
// 01h. Byte 6 selects the read-ahead form, which answers the digests of
// kDigestsPerCommand consecutive blocks.
const BYTE kReadBufferOpcode = 0x3C;
const BYTE kVendorMode = 0x01;
const BYTE kReadAheadForm = 0x87;
const int kCdbLength = 10;
const int kDigestsPerCommand = 128;
const int kDigestLength = 16;
const int kDigestBytes = kDigestsPerCommand * kDigestLength;  // 2048

static_assert(sizeof(sg_header) == 36, "the version-2 header is 36 bytes");
const int kRequestLength = static_cast<int>(sizeof(sg_header)) + kCdbLength;  // 46
const int kReplyLength = static_cast<int>(sizeof(sg_header)) + kDigestBytes;  // 2084

const int kMaxSgNode = 31;  // "/dev/sg0" to "/dev/sg31" are scanned

// The read-ahead cache, one for the whole process. Entry i of
// savedChecksums is the digest of the savedSectorCount sectors from
// savedStartSector + i * savedSectorCount. savedSectorCount 0 marks the cache
// empty: no request with a non-zero sector count can hit it, and a request
// for 0 sectors is refused before the lookup.
//
// Only the compare stage's thread touches these, and the service runs one job
// at a time, so there is no lock: a job's compare stage empties the cache when
// it starts (clearChecksumCache), after the previous job's stage has ended.
DWORD savedStartSector = 0;
WORD savedSectorCount = 0;
BYTE savedChecksums[kDigestBytes];

// The command sent ahead for the window after the cached one (askAhead),
// whose reply has not been read: aheadSectorCount 0 when there is none.
// Kept with the cache, under the same rule.
int aheadFd = -1;
DWORD aheadStartSector = 0;
WORD aheadSectorCount = 0;

// Cache lookup: entries 1 to 127 of the cached window. Entry 0 is never
// served, so asking again for a window's first block sends a command.
// Entry i starts at savedStartSector + i * savedSectorCount, taken modulo
// 2^32; i * savedSectorCount is at most 127 * 65535 and never wraps, so the
// entry is the distance from the window's start (modulo 2^32) divided by the
// sector count, when it divides exactly. `sector_count` is not 0.
const BYTE* cachedDigest(DWORD start_sector, WORD sector_count)
{
    if (sector_count != savedSectorCount) return nullptr;
    DWORD distance = start_sector - savedStartSector;
    if (distance % sector_count != 0) return nullptr;
    DWORD entry = distance / sector_count;
    if (entry < 1 || entry >= static_cast<DWORD>(kDigestsPerCommand)) return nullptr;
    return savedChecksums + entry * kDigestLength;
}

// Sends the digest command for the window of 128 blocks of `sector_count`
// sectors from `start_sector`. False when the driver did not take it.
bool sendWindowCommand(int fd, DWORD start_sector, WORD sector_count)
{
    sg_header header;
    std::memset(&header, 0, sizeof header);
    header.pack_len = kRequestLength;
    header.reply_len = kReplyLength;

    // The window is 128 blocks long; its length field has 16 bits, so 512 or
    // more sectors per block cannot be expressed (512 travels as 0, which the
    // storage server refuses).
    WORD window = static_cast<WORD>(sector_count * kDigestsPerCommand);
    BYTE request[kRequestLength];
    std::memcpy(request, &header, sizeof header);
    BYTE* cdb = request + sizeof header;
    cdb[0] = kReadBufferOpcode;
    cdb[1] = kVendorMode;
    cdb[2] = static_cast<BYTE>(start_sector >> 24);
    cdb[3] = static_cast<BYTE>(start_sector >> 16);
    cdb[4] = static_cast<BYTE>(start_sector >> 8);
    cdb[5] = static_cast<BYTE>(start_sector);
    cdb[6] = kReadAheadForm;
    cdb[7] = static_cast<BYTE>(window >> 8);
    cdb[8] = static_cast<BYTE>(window);
    cdb[9] = 0x00;

    return sgDriver().write(fd, request, sizeof request) == kRequestLength;
}

// Reads the reply to the command sent for the window from `start_sector`
// and, when it carries the digests, makes that window the cached one. False
// (the cache untouched) on a failed read, a short reply or a non-zero result.
bool receiveWindow(int fd, DWORD start_sector, WORD sector_count)
{
    BYTE reply[kReplyLength];
    if (sgDriver().read(fd, reply, sizeof reply) != kReplyLength) return false;
    sg_header answered;
    std::memcpy(&answered, reply, sizeof answered);
    if (answered.result != 0) return false;

    savedStartSector = start_sector;
    savedSectorCount = sector_count;
    std::memcpy(savedChecksums, reply + sizeof(sg_header), kDigestBytes);
    return true;
}

}  // namespace

int CompareThread::openSGbySD(const char* sddev)
{
    SgDriver& sg = sgDriver();

    int sdfd = sg.open(sddev, O_RDONLY);
    if (sdfd < 0) return -1;
    ScsiIdLun wanted;
    int asked = sg.getIdLun(sdfd, &wanted);
    sg.close(sdfd);
    // A failed request fills no bytes to compare: such a device has no SCSI
    // generic node.
    if (asked != 0) return -1;

    for (int n = 0; n <= kMaxSgNode; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "/dev/sg%d", n);
        int fd = sg.open(name, O_RDWR);
        if (fd < 0) continue;
        ScsiIdLun found;
        // A candidate whose request fails never matches, whatever the bytes
        // of `found` happen to hold.
        if (sg.getIdLun(fd, &found) == 0 && std::memcmp(&found, &wanted, sizeof wanted) == 0) return fd;
        sg.close(fd);
    }
    return -1;
}

int CompareThread::getChecksumAhead(int fd, DWORD start_sector, WORD sector_count, BYTE* checksum)
{
    // A block shorter than one sector: its local digest covers its bytes, the
    // remote one would cover none, so it can never be judged equal. Refusing
    // it here also keeps it away from the empty cache, whose sector count 0
    // it would otherwise match.
    if (sector_count == 0) return 1;

    if (const BYTE* cached = cachedDigest(start_sector, sector_count)) {
        std::memcpy(checksum, cached, kDigestLength);
        return 0;
    }

    // A window asked for ahead (askAhead) is received first: its reply
    // comes before any later one, and the block may lie in it.
    if (aheadSectorCount != 0) {
        DWORD aheadStart = aheadStartSector;
        WORD aheadCount = aheadSectorCount;
        bool sameNode = aheadFd == fd;
        aheadSectorCount = 0;
        bool received = sameNode && receiveWindow(fd, aheadStart, aheadCount);
        if (sameNode && aheadStart == start_sector && aheadCount == sector_count) {
            // It is this block's own window: asking again would only wait
            // as long a second time.
            if (!received) return 1;
            std::memcpy(checksum, savedChecksums, kDigestLength);
            return 0;
        }
        if (const BYTE* cached = cachedDigest(start_sector, sector_count)) {
            std::memcpy(checksum, cached, kDigestLength);
            return 0;
        }
    }

    if (!sendWindowCommand(fd, start_sector, sector_count)) return 1;
    if (!receiveWindow(fd, start_sector, sector_count)) return 1;
    std::memcpy(checksum, savedChecksums, kDigestLength);
    return 0;
}

void CompareThread::askAhead(int fd, QWORD end_sector)
{
    if (aheadSectorCount != 0 || savedSectorCount == 0) return;
    QWORD next = static_cast<QWORD>(savedStartSector) + static_cast<QWORD>(savedSectorCount) * kDigestsPerCommand;
    if (next >= end_sector || next > 0xFFFFFFFFull) return;
    if (!sendWindowCommand(fd, static_cast<DWORD>(next), savedSectorCount)) return;
    aheadFd = fd;
    aheadStartSector = static_cast<DWORD>(next);
    aheadSectorCount = savedSectorCount;
}

bool CompareThread::checksumAtHand(DWORD start_sector, WORD sector_count)
{
    return sector_count == 0 || cachedDigest(start_sector, sector_count) != nullptr;
}

void CompareThread::clearChecksumCache()
{
    savedStartSector = 0;
    savedSectorCount = 0;
    aheadFd = -1;
    aheadStartSector = 0;
    aheadSectorCount = 0;
    std::memset(savedChecksums, 0, sizeof savedChecksums);
}

CompareThread::CompareThread() : start(0), length(0), compareQueue(nullptr), readQueue(nullptr), freeQueue(nullptr) {}

CompareThread::~CompareThread() = default;

void* CompareThread::start_routine()
{
    // Digests fetched before this job started may describe a source that has
    // changed since.
    clearChecksumCache();
    int fd = openSGbySD(filename.c_str());
    if (fd < 0) {
        exitBuffer = makeFailBuffer(compareQueue, "Failed to open SG device");
        readQueue->appendTail(exitBuffer);
        return nullptr;
    }

    BufferBatch batch(readQueue);
    // The first sector past the range: no window is asked ahead from there.
    const QWORD endSector = (start + length + 511) / 512;
    BYTE checksum[16];
    // Blocks passed on unjudged because an abort was pending: neither
    // copied nor counted as equal.
    bool unjudged = false;
    for (;;) {
        Buffer* node = batch.take(compareQueue);
        if (node->ctrlcode != Buffer::CTRLCODE_DATA) {
            // An abort that came after the last block was handed out lets
            // the local read stage end the range with CTRLCODE_COMPLETED;
            // a job with blocks left unjudged has not brought the range up
            // to date, so it ends as aborted instead.
            if (unjudged && node->ctrlcode == Buffer::CTRLCODE_COMPLETED) node->ctrlcode = Buffer::CTRLCODE_ABORT;
            exitBuffer = node;
            batch.flush();
            readQueue->appendTail(node);
            sgDriver().close(fd);
            return nullptr;
        }
        // Once the job is being aborted, the blocks still in flight only
        // have to pass: asking a storage server that stalls would hold the
        // abort for one command time-out per block.
        if (!node->dirty && controller.abortPending.load(std::memory_order_relaxed)) {
            unjudged = true;
        } else if (!node->dirty) {
            // A block that arrives dirty (whole-copy mode, or a media error
            // on the destination) is copied without asking.
            DWORD start_sector = static_cast<DWORD>((node->offset + start) / 512);
            DWORD sector_count = static_cast<DWORD>(node->length) / 512;
            int ret;
            if (checksumAtHand(start_sector, static_cast<WORD>(sector_count))) {
                ret = getChecksumAhead(fd, start_sector, static_cast<WORD>(sector_count), checksum);
            } else {
                // A reply is waited for, up to the command time-out: the
                // blocks judged before it go on first.
                batch.flush();
                ret = getChecksumAhead(fd, start_sector, static_cast<WORD>(sector_count), checksum);
                // The storage server digests the next window while this
                // one's blocks are digested here, so the next reply is
                // usually there when it is wanted.
                if (ret == 0) askAhead(fd, endSector);
            }
            node->fillChecksum();
            if (ret != 0 || std::memcmp(checksum, node->checksum, sizeof checksum) != 0) {
                node->dirty = true;
            } else {
                controller.sameDataSize.fetch_add(static_cast<QWORD>(node->length), std::memory_order_relaxed);
            }
        }
        batch.pass(node);
    }
}
