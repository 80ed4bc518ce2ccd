#include "ImageDisk.h"

#include <algorithm>
#include <cstring>

#include "DigestServer.h"

namespace scsitarget {

using namespace storageemu;

namespace {

const BYTE kTestUnitReady = 0x00;
const BYTE kRequestSense = 0x03;
const BYTE kInquiry = 0x12;
const BYTE kModeSense6 = 0x1A;
const BYTE kReadCapacity10 = 0x25;
const BYTE kRead10 = 0x28;
const BYTE kWrite10 = 0x2A;
const BYTE kSynchronizeCache10 = 0x35;
const BYTE kModeSense10 = 0x5A;
const BYTE kRead16 = 0x88;
const BYTE kWrite16 = 0x8A;
const BYTE kSynchronizeCache16 = 0x91;
const BYTE kServiceActionIn16 = 0x9E;
const BYTE kReadCapacity16Action = 0x10;

// The largest READ or WRITE the block limits page invites: 1 MiB.
const DWORD kMaxTransferBlocks = 2048;

const char kVendor[] = "TVX     ";          // 8 bytes
const char kProduct[] = "tvxScsiTarget   ";  // 16 bytes
const char kRevision[] = "0001";            // 4 bytes

QWORD be(const BYTE* p, int n)
{
    QWORD v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

void putBe(BYTE* p, int n, QWORD v)
{
    for (int i = n - 1; i >= 0; --i) {
        p[i] = static_cast<BYTE>(v);
        v >>= 8;
    }
}

// Whether command `c` has at least `n` bytes of command block.
bool hasCdb(const ScsiCommand& c, size_t n) { return c.cdbLength >= n; }

}  // namespace

size_t copyToSegments(const ScsiCommand& command, const BYTE* data, size_t len)
{
    size_t done = 0;
    for (size_t i = 0; i < command.segmentCount && done < len; ++i) {
        size_t n = std::min(command.segments[i].length, len - done);
        std::memcpy(command.segments[i].base, data + done, n);
        done += n;
    }
    return done;
}

ImageDisk::ImageDisk(Medium& medium, const std::string& serial) : medium_(medium), serial_(serial), blocks_(0)
{
    QWORD bytes = 0;
    if (medium_.size(&bytes)) blocks_ = bytes / kSectorSize;
    if (serial_.size() > 16) serial_.resize(16);
}

void ImageDisk::execute(const ScsiCommand& c, ScsiResponse* r)
{
    if (c.cdbLength == 0) {
        r->checkCondition(kInvalidOpcode);
        return;
    }
    switch (c.cdb[0]) {
    case kTestUnitReady: return;
    case kRequestSense: return requestSense(c, r);
    case kInquiry: return inquiry(c, r);
    case kModeSense6: return modeSense(c, r, false);
    case kModeSense10: return modeSense(c, r, true);
    case kReadCapacity10: return readCapacity10(c, r);
    case kServiceActionIn16:
        if (hasCdb(c, 16) && (c.cdb[1] & 0x1F) == kReadCapacity16Action) return readCapacity16(c, r);
        break;
    case kRead10:
    case kWrite10:
        if (hasCdb(c, 10)) return readWrite(c, r, be(c.cdb + 2, 4), be(c.cdb + 7, 2), c.cdb[0] == kWrite10);
        break;
    case kRead16:
    case kWrite16:
        if (hasCdb(c, 16)) return readWrite(c, r, be(c.cdb + 2, 8), be(c.cdb + 10, 4), c.cdb[0] == kWrite16);
        break;
    case kSynchronizeCache10:
    case kSynchronizeCache16: return synchronizeCache(r);
    case kReadBufferOpcode: return digest(c, r);
    default: break;
    }
    r->checkCondition(kInvalidOpcode);
}

void ImageDisk::send(const ScsiCommand& c, ScsiResponse* r, const std::vector<BYTE>& data, size_t alloc)
{
    r->sent(copyToSegments(c, data.data(), std::min(data.size(), alloc)));
}

void ImageDisk::requestSense(const ScsiCommand& c, ScsiResponse* r)
{
    // Nothing is pending: every failure is reported with its own command.
    std::vector<BYTE> data(kFixedSenseLength);
    fixedSense(kNoSense, data.data(), data.size());
    send(c, r, data, hasCdb(c, 6) ? c.cdb[4] : 0);
}

void ImageDisk::inquiry(const ScsiCommand& c, ScsiResponse* r)
{
    if (!hasCdb(c, 6)) return r->checkCondition(kInvalidField);
    const bool evpd = (c.cdb[1] & 0x01) != 0;
    const BYTE page = c.cdb[2];
    const size_t alloc = be(c.cdb + 3, 2);
    std::vector<BYTE> d;
    if (!evpd) {
        if (page != 0) return r->checkCondition(kInvalidField);
        d.assign(36, 0);
        d[0] = 0x00;  // connected direct-access block device
        d[2] = 0x06;  // SPC-4
        d[3] = 0x02;  // response data format 2
        d[4] = static_cast<BYTE>(d.size() - 5);
        d[7] = 0x02;  // command queueing
        std::memcpy(&d[8], kVendor, 8);
        std::memcpy(&d[16], kProduct, 16);
        std::memcpy(&d[32], kRevision, 4);
        return send(c, r, d, alloc);
    }
    // Vital product data: a 4-byte header, then the page.
    switch (page) {
    case 0x00: d = {0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x83, 0xB0, 0xB1, 0xB2}; break;
    case 0x80:  // unit serial number
        d.assign(4, 0);
        d.insert(d.end(), serial_.begin(), serial_.end());
        break;
    case 0x83: {  // device identification: one T10 vendor ID designator
        std::string id = std::string(kVendor) + serial_;
        d.assign(4, 0);
        d.push_back(0x02);  // code set ASCII
        d.push_back(0x01);  // associated with the logical unit, T10 vendor ID
        d.push_back(0x00);
        d.push_back(static_cast<BYTE>(id.size()));
        d.insert(d.end(), id.begin(), id.end());
        break;
    }
    case 0xB0:  // block limits
        d.assign(64, 0);
        putBe(&d[8], 4, kMaxTransferBlocks);
        break;
    case 0xB1:  // block device characteristics
        d.assign(64, 0);
        putBe(&d[4], 2, 1);  // non-rotating medium
        break;
    case 0xB2:  // logical block provisioning: fully provisioned, no unmapping
        d.assign(8, 0);
        break;
    default: return r->checkCondition(kInvalidField);
    }
    d[1] = page;
    putBe(&d[2], 2, d.size() - 4);
    send(c, r, d, alloc);
}

void ImageDisk::readCapacity10(const ScsiCommand& c, ScsiResponse* r)
{
    std::vector<BYTE> d(8, 0);
    // A disk of 2^32 blocks or more answers 0xFFFFFFFF: ask READ CAPACITY(16).
    putBe(&d[0], 4, std::min<QWORD>(blocks_ - 1, 0xFFFFFFFFull));
    putBe(&d[4], 4, kSectorSize);
    send(c, r, d, d.size());
}

void ImageDisk::readCapacity16(const ScsiCommand& c, ScsiResponse* r)
{
    std::vector<BYTE> d(32, 0);
    putBe(&d[0], 8, blocks_ - 1);
    putBe(&d[8], 4, kSectorSize);
    send(c, r, d, be(c.cdb + 10, 4));
}

void ImageDisk::modeSense(const ScsiCommand& c, ScsiResponse* r, bool ten)
{
    if (!hasCdb(c, ten ? 10 : 6)) return r->checkCondition(kInvalidField);
    const BYTE control = c.cdb[2] >> 6;  // 0 current, 1 changeable, 2 default, 3 saved
    const BYTE page = c.cdb[2] & 0x3F;
    const BYTE subpage = c.cdb[3];
    const size_t alloc = ten ? be(c.cdb + 7, 2) : c.cdb[4];
    if (control == 3) return r->checkCondition(kSavingNotSupported);
    const bool all = page == 0x3F && (subpage == 0x00 || subpage == 0xFF);
    if (!all && (subpage != 0 || (page != 0x08 && page != 0x0A))) return r->checkCondition(kInvalidField);

    // No block descriptors; no parameter can be changed.
    std::vector<BYTE> d(ten ? 8 : 4, 0);
    if (all || page == 0x08) {
        // Caching: the write cache is on (SYNCHRONIZE CACHE makes the image's
        // bytes durable).
        BYTE caching[20] = {0x08, 0x12};
        if (control != 1) caching[2] = 0x04;  // WCE
        d.insert(d.end(), caching, caching + sizeof caching);
    }
    if (all || page == 0x0A) {
        BYTE controlPage[12] = {0x0A, 0x0A};
        d.insert(d.end(), controlPage, controlPage + sizeof controlPage);
    }
    if (ten) putBe(&d[0], 2, d.size() - 2);
    else d[0] = static_cast<BYTE>(d.size() - 1);
    send(c, r, d, alloc);
}

void ImageDisk::readWrite(const ScsiCommand& c, ScsiResponse* r, QWORD lba, QWORD count, bool write)
{
    if (lba > blocks_ || count > blocks_ - lba) return r->checkCondition(kLbaOutOfRange);
    // The bytes both the command block and the buffer cover.
    QWORD left = std::min<QWORD>(count * kSectorSize, c.dataLength);
    QWORD offset = lba * kSectorSize;
    size_t moved = 0;
    for (size_t i = 0; i < c.segmentCount && left > 0; ++i) {
        QWORD n = std::min<QWORD>(c.segments[i].length, left);
        QWORD done = write ? medium_.write(c.segments[i].base, n, offset) : medium_.read(c.segments[i].base, n, offset);
        if (done < n) {
            // No INFORMATION field: the kernel's userspace backstore sends
            // no data-in with a CHECK CONDITION, so an initiator told where
            // the bad block lies would take the blocks before it as read.
            return r->checkCondition(write ? kWriteError : kUnrecoveredRead);
        }
        offset += n;
        left -= n;
        moved += n;
    }
    if (!write) r->sent(moved);
}

void ImageDisk::synchronizeCache(ScsiResponse* r)
{
    if (!medium_.flush()) r->checkCondition(kWriteError);
}

void ImageDisk::digest(const ScsiCommand& c, ScsiResponse* r)
{
    BYTE out[kMaxDigestData];
    DigestOutcome o = executeDigestCommand(c.cdb, c.cdbLength, medium_, &scratch_, out);
    if (o.status != kStatusGood) return r->checkCondition(o.sense);
    r->sent(copyToSegments(c, out, o.dataLength));
}

}  // namespace scsitarget
