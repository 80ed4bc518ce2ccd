/*
 * Tests a storage server's digest command against a source disk. runProbe() reads up to three
 * windows of blocks locally, computes their MD5 and compares each with the digest fetched through
 * the disk's SCSI generic node, ending at the first problem. digestsAnswer() is the short form: it
 * sends one request and checks that a reply comes, not that the digest is right. Both share
 * DigestQuery's read-ahead cache, which has to be cleared before a request that is meant to reach
 * the server.
 */
#include "Probe.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Device.h"
#include "DigestQuery.h"
#include "Format.h"
#include "LaneMd5.h"
#include "SgDriver.h"

namespace {

const uint64_t kSector = 512;
const uint64_t kBlocksPerWindow = 128;

// Two digits for each byte, the high half first: 0x3f becomes "3f".
std::string hex(const unsigned char* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

// The device node behind a descriptor, when it is one ("/dev/sg2").
std::string nodeName(int fd)
{
    char link[64], target[256];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink() does not terminate the text, so one byte of the buffer is held back for the zero
    // written below.
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return "";
    target[n] = '\0';
    return std::strncmp(target, "/dev/", 5) == 0 ? target : "";
}

}  // namespace

bool digestsAnswer(const std::string& source, uint64_t offset, uint32_t blockSize, std::string* why)
{
    int sg = DigestQuery::findNode(source.c_str(), why);
    if (sg < 0) return false;
    // The division limits a block to 511 sectors, 261632 bytes. A size outside the rule is
    // replaced by 128 sectors, 64 KiB, rather than refused, so the question whether the server
    // answers can still be put.
    const bool usable = blockSize >= kSector && blockSize % kSector == 0 && blockSize / kSector < 512;
    const WORD sectorsPerBlock = static_cast<WORD>(usable ? blockSize / kSector : 128);
    // Without this a digest cached earlier could answer in place of the server. The second
    // clearing keeps this window's digests from answering a later caller.
    DigestQuery::clearChecksumCache();
    std::vector<DigestFailure> failures;
    BYTE digest[16];
    int failed = DigestQuery::getChecksumAhead(sg, static_cast<DWORD>(offset / kSector), sectorsPerBlock, digest,
                                               &failures);
    DigestQuery::clearChecksumCache();
    sgDriver().close(sg);
    if (failed == 0) return true;
    *why = "the digest command failed: " + (failures.empty() ? std::string("no reply") : failures.back().cause);
    return false;
}

// Problems with the arguments or the local disk go to err with status 2, and failures of the
// digest side go to out with status 1. The generic node is looked up only after the local checks,
// so an unreadable source is not blamed on the server.
int runProbe(const ProbeOptions& o, FILE* out, FILE* err)
{
    const std::string path = absolutePath(o.source);
    if (o.blockSize < kSector || o.blockSize % kSector != 0 || o.blockSize / kSector >= 512) {
        std::fprintf(err, "tvxSyncCtl: probe: --block-size must be a multiple of 512 below 256 KiB, not %u\n",
                     o.blockSize);
        return 2;
    }
    DeviceInfo info;
    std::string problem;
    if (!inspectDevice(path, &info, &problem)) {
        std::fprintf(err, "tvxSyncCtl: probe: %s\n", problem.c_str());
        return 2;
    }
    const uint64_t block = o.blockSize;
    // Capping the size at kDigestReach keeps each sector number below 2^32, so the casts to DWORD
    // further down lose nothing. The division drops a tail shorter than one block, which the probe
    // does not look at.
    const uint64_t blocks = std::min(info.size, kDigestReach) / block;
    if (blocks == 0) {
        std::fprintf(err, "tvxSyncCtl: probe: %s is smaller than one block of %llu bytes\n", path.c_str(),
                     static_cast<unsigned long long>(block));
        return 2;
    }
    int local = openForCheck(path, 0, blocks * block);
    if (local < 0) {
        std::fprintf(err, "tvxSyncCtl: probe: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return 2;
    }

    std::string why;
    int sg = DigestQuery::findNode(path.c_str(), &why);
    if (sg < 0) {
        std::fprintf(out, "FAIL: compare mode cannot ask the storage server of %s for digests: %s\n", path.c_str(),
                     why.c_str());
        close(local);
        return 1;
    }
    std::string node = nodeName(sg);
    std::fprintf(out, "probe %s: %s, %llu bytes; windows of %llu blocks of %llu bytes\n", path.c_str(),
                 node.empty() ? "SCSI generic node found" : ("SCSI generic node " + node).c_str(),
                 static_cast<unsigned long long>(info.size), static_cast<unsigned long long>(kBlocksPerWindow),
                 static_cast<unsigned long long>(block));
    // A disk larger than the command addresses: how much of it the digests
    // reach, once, before the windows (which all lie within that part).
    const bool pastReach = info.size > kDigestReach;
    const std::string reach = formatBytes(kDigestReach) + " of " + formatBytes(info.size);
    if (pastReach) {
        std::fprintf(out,
                     "  the digests reach the first %s (%llu bytes) of its %s: the digest command's sector numbers "
                     "have 32 bits, so the last %s (%llu bytes) cannot be compared by digests: a compare-mode sync "
                     "copies it whole\n",
                     formatBytes(kDigestReach).c_str(), static_cast<unsigned long long>(kDigestReach),
                     formatBytes(info.size).c_str(), formatBytes(info.size - kDigestReach).c_str(),
                     static_cast<unsigned long long>(info.size - kDigestReach));
    }

    // Windows at the start, the middle and the end, each wholly inside the
    // disk when the disk holds one.
    const uint64_t lastStart = blocks > kBlocksPerWindow ? blocks - kBlocksPerWindow : 0;
    // With 16384 blocks the starts are 0, 8192 and 16256. With 200 blocks the last start is 72 and
    // the middle is pulled back to it, leaving 0 and 72, two windows that overlap. With 128 or
    // fewer there is one window at 0.
    std::vector<uint64_t> starts = {0, std::min(blocks / 2, lastStart), lastStart};
    // unique() drops only neighbours that are equal, which is enough because the starts never
    // decrease.
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

    const WORD sectorsPerBlock = static_cast<WORD>(block / kSector);
    // A window's blocks are read here first and digested together.
    std::vector<unsigned char> data(kBlocksPerWindow * block);
    // These pointers lead into data, which must not be resized from here on.
    std::vector<const BYTE*> at(kBlocksPerWindow);
    std::vector<size_t> lengths(kBlocksPerWindow, block);
    for (uint64_t k = 0; k < kBlocksPerWindow; ++k) at[k] = data.data() + k * block;
    std::vector<BYTE> here(16 * kBlocksPerWindow);
    int status = 0;
    for (uint64_t first : starts) {
        // Every window starts with a command of its own, as a compare stage
        // does when it starts; the rest of the window comes from the
        // read-ahead cache that command filled.
        DigestQuery::clearChecksumCache();
        // Less than a full window only when the whole probed part holds fewer than 128 blocks.
        const uint64_t count = std::min(kBlocksPerWindow, blocks - first);
        // The blocks up to the first that cannot be read: that one ends the
        // probe once the blocks before it are judged.
        uint64_t readable = 0;
        // Both are kept from the last read because the digests and commands that follow may change
        // errno before the message is written.
        long long got = 0;
        int readErrno = 0;
        for (; readable < count; ++readable) {
            got = readFully(local, data.data() + readable * block, block, (first + readable) * block);
            readErrno = errno;
            if (got != static_cast<long long>(block)) break;
        }
        // Digests just the blocks that were read; entries of here from readable on are stale or
        // zero and must not be compared.
        md5Blocks(at.data(), lengths.data(), readable, here.data());
        for (uint64_t b = first; b < first + count && status == 0; ++b) {
            const uint64_t byte = b * block;
            const DWORD sector = static_cast<DWORD>(byte / kSector);
            BYTE remote[16];
            std::vector<DigestFailure> failures;
            if (DigestQuery::getChecksumAhead(sg, sector, sectorsPerBlock, remote, &failures) != 0) {
                std::fprintf(out, "FAIL: the digest command for the block at sector %u (byte %llu) failed: %s\n",
                             sector, static_cast<unsigned long long>(byte),
                             failures.empty() ? "no reply" : failures.back().cause.c_str());
                status = 1;
                break;
            }
            // Reached once the blocks before it have matched. The server was asked for this block
            // first, so a failed digest command here gives status 1 and hides the read error.
            if (b - first == readable) {
                std::fprintf(err, "tvxSyncCtl: probe: cannot read %s at byte %llu: %s\n", path.c_str(),
                             static_cast<unsigned long long>(byte),
                             got < 0 ? std::strerror(readErrno) : "it ends there");
                status = 2;
                break;
            }
            // Digests lie 16 bytes apart, counted from the window's start: block first + 3 is at
            // offset 48.
            const BYTE* mine = &here[16 * (b - first)];
            if (std::memcmp(remote, mine, 16) != 0) {
                std::fprintf(out,
                             "FAIL: the block at sector %u (bytes %llu to %llu): the storage server's digest %s "
                             "differs from the MD5 %s of the same sectors read here\n",
                             sector, static_cast<unsigned long long>(byte),
                             static_cast<unsigned long long>(byte + block - 1), hex(remote, 16).c_str(),
                             hex(mine, 16).c_str());
                status = 1;
            }
        }
        if (status != 0) break;
        std::fprintf(out, "  window from sector %llu: %llu digests equal\n",
                     static_cast<unsigned long long>(first * block / kSector), static_cast<unsigned long long>(count));
    }
    // The two descriptors are closed by different means: the generic node through the SG driver,
    // the local one directly.
    sgDriver().close(sg);
    close(local);
    if (status == 0) {
        std::fprintf(out, "PASS: the storage server's digests equal the MD5 of the same sectors read here%s\n",
                     pastReach ? (", within the first " + reach + " that they reach").c_str() : "");
    }
    return status;
}
