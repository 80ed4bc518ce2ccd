#include "DigestQuery.h"

#include <fcntl.h>
#include <scsi/sg.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "SgDriver.h"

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
const int kSenseLength = 32;
const unsigned kSectorSize = 512;

// The read-ahead cache, one for the whole process. Entry i of
// savedChecksums is the digest of the savedSectorCount sectors from
// savedStartSector + i * savedSectorCount. savedSectorCount 0 marks the cache
// empty: no request with a non-zero sector count can hit it, and a request
// for 0 sectors is refused before the lookup.
DWORD savedStartSector = 0;
WORD savedSectorCount = 0;
BYTE savedChecksums[kDigestBytes];

// The command sent ahead for the window after the cached one (askAhead),
// whose reply has not been read: aheadSectorCount 0 when there is none.
int aheadFd = -1;
DWORD aheadStartSector = 0;
WORD aheadSectorCount = 0;

// Where the driver puts the data and the sense of the command in flight. The
// header written carries their addresses and the driver fills them when the
// reply is read, so they must outlive the call that sent the command; at
// most one command is in flight, so one of each serves.
BYTE replyData[kDigestBytes];
BYTE replySense[kSenseLength];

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

void noteFailure(std::vector<DigestFailure>* failures, DWORD start_sector, WORD sector_count, std::string cause)
{
    if (failures != nullptr) failures->push_back(DigestFailure{start_sector, sector_count, std::move(cause)});
}

std::string hexByte(unsigned v)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", v);
    return text;
}

const char* senseKeyName(unsigned key)
{
    static const char* const kNames[16] = {
        "NO SENSE",        "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",   "HARDWARE ERROR", "ILLEGAL REQUEST",
        "UNIT ATTENTION",  "DATA PROTECT",    "BLANK CHECK",    "VENDOR SPECIFIC", "COPY ABORTED", "ABORTED COMMAND",
        "RESERVED",        "VOLUME OVERFLOW", "MISCOMPARE",     "COMPLETED",
    };
    return kNames[key & 0x0F];
}

const char* hostStatusName(unsigned status)
{
    switch (status) {
    case 0x01: return " (no connection)";
    case 0x02: return " (bus busy)";
    case 0x03: return " (command timed out)";
    case 0x04: return " (bad target)";
    case 0x05: return " (aborted)";
    case 0x07: return " (host adapter error)";
    case 0x08: return " (reset)";
    case 0x0e: return " (transport disrupted)";
    case 0x0f: return " (transport failed)";
    default: return "";
    }
}

// Why the reply `h` of a digest command does not carry the digests, in
// words; empty when the command succeeded and sent all of them.
std::string replyFault(const sg_io_hdr& h)
{
    std::string why;
    auto add = [&why](const std::string& part) { why += (why.empty() ? "" : ", ") + part; };
    if (h.status != 0) add(h.status == 0x02 ? "CHECK CONDITION" : "SCSI status " + hexByte(h.status));
    if (h.sb_len_wr > 0) {
        // Fixed (70h/71h) or descriptor (72h/73h) sense data.
        const unsigned code = replySense[0] & 0x7F;
        const bool descriptor = code == 0x72 || code == 0x73;
        const unsigned need = descriptor ? 4 : 14;
        if (h.sb_len_wr >= need && (code == 0x70 || code == 0x71 || descriptor)) {
            unsigned key = (descriptor ? replySense[1] : replySense[2]) & 0x0F;
            unsigned asc = descriptor ? replySense[2] : replySense[12];
            unsigned ascq = descriptor ? replySense[3] : replySense[13];
            char keyText[8];
            std::snprintf(keyText, sizeof keyText, "0x%x", key);
            add(std::string("sense key ") + keyText + " " + senseKeyName(key) + ", ASC " + hexByte(asc) + " ASCQ " +
                hexByte(ascq));
        } else {
            add("sense data of response code " + hexByte(code));
        }
    }
    if (h.host_status != 0) add("host status " + hexByte(h.host_status) + hostStatusName(h.host_status));
    // DRIVER_SENSE only says that the sense described above came back.
    const unsigned kDriverSense = 0x08;
    if (h.driver_status != 0 && !(h.driver_status == kDriverSense && h.sb_len_wr > 0))
        add("driver status " + hexByte(h.driver_status));
    if (why.empty() && h.resid != 0) {
        add("the device sent " + std::to_string(kDigestBytes - h.resid) + " of " + std::to_string(kDigestBytes) +
            " bytes");
    }
    return why;
}

// Sends the digest command for the window of 128 blocks of `sector_count`
// sectors from `start_sector`. False, with the failure noted, when the
// driver did not take it.
bool sendWindowCommand(int fd, DWORD start_sector, WORD sector_count, std::vector<DigestFailure>* failures)
{
    // The window is 128 blocks long; its length field has 16 bits, so 512 or
    // more sectors per block cannot be expressed (512 travels as 0, which the
    // storage server refuses).
    WORD window = static_cast<WORD>(sector_count * kDigestsPerCommand);
    BYTE cdb[kCdbLength];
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

    // The driver copies the command block when it takes the header; the data
    // and sense areas are filled when the reply is read.
    sg_io_hdr h;
    std::memset(&h, 0, sizeof h);
    h.interface_id = 'S';
    h.dxfer_direction = SG_DXFER_FROM_DEV;
    h.cmd_len = kCdbLength;
    h.mx_sb_len = kSenseLength;
    h.dxfer_len = kDigestBytes;
    h.dxferp = replyData;
    h.cmdp = cdb;
    h.sbp = replySense;
    h.timeout = DigestQuery::kCommandTimeoutMs;

    ssize_t n = sgDriver().write(fd, &h, sizeof h);
    if (n == static_cast<ssize_t>(sizeof h)) return true;
    noteFailure(failures, start_sector, sector_count,
                n < 0 ? std::string("the driver refused the command: ") + std::strerror(errno)
                      : "the driver took " + std::to_string(n) + " of " + std::to_string(sizeof h) +
                            " bytes of the command");
    return false;
}

// Reads the reply to the command sent for the window from `start_sector`
// and, when the command succeeded, makes that window the cached one. False
// (the cache untouched, the failure noted) otherwise.
bool receiveWindow(int fd, DWORD start_sector, WORD sector_count, std::vector<DigestFailure>* failures)
{
    sg_io_hdr h;
    std::memset(&h, 0, sizeof h);
    std::memset(replySense, 0, sizeof replySense);
    ssize_t n;
    // A signal that interrupts the wait leaves the command in flight.
    do {
        n = sgDriver().read(fd, &h, sizeof h);
    } while (n < 0 && errno == EINTR);
    std::string fault;
    if (n < 0) fault = std::string("reading the reply failed: ") + std::strerror(errno);
    else if (n != static_cast<ssize_t>(sizeof h))
        fault = "the reply header was " + std::to_string(n) + " bytes, not " + std::to_string(sizeof h);
    else fault = replyFault(h);
    if (!fault.empty()) {
        noteFailure(failures, start_sector, sector_count, std::move(fault));
        return false;
    }
    savedStartSector = start_sector;
    savedSectorCount = sector_count;
    std::memcpy(savedChecksums, replyData, kDigestBytes);
    return true;
}

}  // namespace

int DigestQuery::findNode(const char* sddev, std::string* why, bool forDigests)
{
    SgDriver& sg = sgDriver();
    const std::string dev = sddev;
    auto refuse = [&](std::string text) {
        if (why != nullptr) *why = std::move(text);
        return -1;
    };

    // Without blocking: a FIFO or a node that is held would stop the caller.
    int sdfd = sg.open(sddev, O_RDONLY | O_NONBLOCK);
    if (sdfd < 0) return refuse("cannot open " + dev + ": " + std::strerror(errno));
    DeviceFacts facts;
    if (sg.describe(sdfd, &facts) != 0) {
        int err = errno;
        sg.close(sdfd);
        return refuse("cannot examine " + dev + ": " + std::strerror(err));
    }
    if (forDigests && facts.partition) {
        sg.close(sdfd);
        return refuse(dev + " is a partition: the storage server's digests address the sectors of the whole "
                            "disk, so compare mode needs the whole disk as its source");
    }
    if (forDigests && facts.blockDevice && facts.logicalBlockSize != 0 && facts.logicalBlockSize != kSectorSize) {
        sg.close(sdfd);
        return refuse(dev + " has logical blocks of " + std::to_string(facts.logicalBlockSize) +
                      " bytes: the digest command counts sectors of 512 bytes");
    }
    ScsiIdLun wanted;
    int asked = sg.getIdLun(sdfd, &wanted);
    int err = errno;
    sg.close(sdfd);
    // A failed request fills no bytes to compare: such a device has no SCSI
    // generic node, unless the layer itself could not ask.
    if (asked != 0) {
        const std::string layer = sg.layerProblem(err);
        if (!layer.empty()) return refuse(dev + " cannot be asked for its SCSI address: " + layer);
        return refuse(dev + " is not a SCSI disk (it tells no SCSI address: " + std::strerror(err) + ")");
    }

    auto nodeName = [](int n) { return "/dev/sg" + std::to_string(n); };
    // Opens node n without blocking; its descriptor when it answers the
    // wanted address, else -1 with nothing left open.
    auto openMatching = [&](int n) {
        int fd = sg.open(nodeName(n).c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0) return -1;
        ScsiIdLun found;
        // A candidate whose request fails never matches, whatever the bytes
        // of `found` happen to hold.
        if (sg.getIdLun(fd, &found) == 0 && std::memcmp(&found, &wanted, sizeof wanted) == 0) return fd;
        sg.close(fd);
        return -1;
    };

    int fd = -1;
    int node = -1;
    if (facts.genericNode >= 0) {
        node = facts.genericNode;
        fd = openMatching(node);
        if (fd < 0) return refuse("the SCSI generic node " + nodeName(node) + " of " + dev +
                                  " cannot be opened or no longer addresses it");
    } else {
        for (int n : sg.genericNodes()) {
            int candidate = openMatching(n);
            if (candidate < 0) continue;
            if (!forDigests) {
                fd = candidate;
                node = n;
                break;
            }
            if (fd >= 0) {
                sg.close(fd);
                sg.close(candidate);
                return refuse(nodeName(node) + " and " + nodeName(n) + " both report the SCSI address of " + dev +
                              ", so it cannot be told which one is its disk");
            }
            fd = candidate;
            node = n;
        }
        if (fd < 0) return refuse("no SCSI generic node addresses the same SCSI device as " + dev);
    }
    if (sg.setBlocking(fd) != 0) {
        int e = errno;
        sg.close(fd);
        return refuse("cannot use " + nodeName(node) + ": " + std::strerror(e));
    }
    return fd;
}

int DigestQuery::getChecksumAhead(int fd, DWORD start_sector, WORD sector_count, BYTE* checksum,
                                  std::vector<DigestFailure>* failures)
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
        bool received = sameNode && receiveWindow(fd, aheadStart, aheadCount, failures);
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

    if (!sendWindowCommand(fd, start_sector, sector_count, failures)) return 1;
    if (!receiveWindow(fd, start_sector, sector_count, failures)) return 1;
    std::memcpy(checksum, savedChecksums, kDigestLength);
    return 0;
}

void DigestQuery::askAhead(int fd, QWORD end_sector, std::vector<DigestFailure>* failures)
{
    if (aheadSectorCount != 0 || savedSectorCount == 0) return;
    QWORD next = static_cast<QWORD>(savedStartSector) + static_cast<QWORD>(savedSectorCount) * kDigestsPerCommand;
    if (next >= end_sector || next > 0xFFFFFFFFull) return;
    if (!sendWindowCommand(fd, static_cast<DWORD>(next), savedSectorCount, failures)) return;
    aheadFd = fd;
    aheadStartSector = static_cast<DWORD>(next);
    aheadSectorCount = savedSectorCount;
}

bool DigestQuery::checksumAtHand(DWORD start_sector, WORD sector_count)
{
    return sector_count == 0 || cachedDigest(start_sector, sector_count) != nullptr;
}

void DigestQuery::clearChecksumCache()
{
    savedStartSector = 0;
    savedSectorCount = 0;
    aheadFd = -1;
    aheadStartSector = 0;
    aheadSectorCount = 0;
    std::memset(savedChecksums, 0, sizeof savedChecksums);
}
