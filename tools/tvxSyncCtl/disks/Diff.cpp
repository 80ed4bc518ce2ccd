/*
 * Compares a range of two disks block by block and reports what differs, as text or JSON. runDiff
 * checks the range, finds the source's SCSI generic node, opens the destination and then goes
 * through the range in chunks: each is read from the destination, digested here and matched
 * against digests asked of the source's storage server. The results gather in one Found, from
 * which both printers take their figures. Failures and interruption leave through one lambda, so
 * that JSON output also carries the figures reached by then.
 */
#include "Diff.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Device.h"
#include "DigestQuery.h"
#include "DiskChecks.h"
#include "Format.h"
#include "Interrupts.h"
#include "LaneMd5.h"
#include "Notes.h"
#include "Program.h"
#include "RateMeter.h"
#include "ServiceSession.h"
#include "SgDriver.h"
#include "StatusText.h"

namespace {

using Clock = std::chrono::steady_clock;

const uint64_t kSector = 512;
// Bytes of the destination read per step: whole blocks, at least one.
const uint64_t kChunk = 4 << 20;
// Ranges listed in the text (the JSON lists all).
const size_t kListed = 10;

// runDiff returns these as its exit status, and printJson chooses its result word by them.
enum Exit { EQUAL = 0, DIFFER = 1, TROUBLE = 2, INTERRUPTED = 130 };

// What one run found.
struct Found {
    // Counts equal and differing blocks alike; it stays below the range's length when a run ends
    // early.
    uint64_t compared = 0;  // bytes of the range judged
    uint64_t blocks = 0;    // blocks that differ
    uint64_t bytes = 0;     // their bytes
    std::vector<DiffRange> ranges;
};

// Closes a descriptor on every way out.
struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0) close(fd);
    }
};
// Like Fd, but a generic node's descriptor is closed through sgDriver(), not by the plain close.
struct Node {
    int fd;
    ~Node()
    {
        if (fd >= 0) sgDriver().close(fd);
    }
};

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The checks of a compare-mode sync of the same range, before anything is
// read: the range fits both disks and the digest command can address it.
std::string rangeProblem(DiffOptions* o)
{
    // A reference into the caller's options: the absolute paths, and the length that fitProblem
    // fills in when none was given, are what the rest of the run uses.
    JobParams& r = o->range;
    r.source = absolutePath(r.source);
    r.dest = absolutePath(r.dest);
    DeviceInfo src, dst;
    std::string problem;
    if (!inspectDevice(r.source, &src, &problem) || !inspectDevice(r.dest, &dst, &problem)) return problem;
    problem = fitProblem(&r, o->lengthGiven, src, dst);
    if (!problem.empty()) return problem;
    // The limits are tried on a copy marked as a compare-mode job, so the options themselves keep
    // their setting.
    JobParams compare = r;
    compare.microscan = true;
    return brokenLimit(compare, physicalMemory());
}

// True when the service is running or holding a job that writes `dest`:
// the figures are then a snapshot of a destination that is changing.
bool serviceWrites(const std::string& dest, std::chrono::milliseconds bound)
{
    const StatusAnswer seen = ServiceSession(bound).status();
    // No answer counts as no job: the comparison needs no service, and only the note and the
    // snapshot flag depend on this.
    if (!seen.ok()) return false;
    const JobStatus& st = seen.status;
    return (st.state == JobState::Running || st.state == JobState::Paused) && st.value("DestinationDisk") == dest;
}

// Each range is given three ways: from the start of the range and as a byte position on either
// disk. With a source offset of 1048576, offset 65536 has source_byte 1114112.
std::string rangesJson(const std::vector<DiffRange>& ranges, const JobParams& r)
{
    std::string out = "[";
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (i > 0) out += ",";
        out += "{\"offset\":" + std::to_string(ranges[i].offset) + ",\"length\":" +
               std::to_string(ranges[i].length) + ",\"source_byte\":" +
               std::to_string(r.sourceOffset + ranges[i].offset) + ",\"dest_byte\":" +
               std::to_string(r.destOffset + ranges[i].offset) + "}";
    }
    return out + "]";
}

void printJson(const DiffOptions& o, int exitCode, const Found& f, double seconds, bool snapshot,
               const std::string& message)
{
    const JobParams& r = o.range;
    // Whatever is not one of the three named codes, so TROUBLE here, reads "error".
    const char* result = exitCode == EQUAL ? "equal" : exitCode == DIFFER ? "differ"
                                                     : exitCode == INTERRUPTED ? "interrupted" : "error";
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.3f", seconds);
    std::string out = std::string("{\"result\":\"") + result + "\",\"exit_code\":" + std::to_string(exitCode) +
                      ",\"message\":" + jsonString(message) + ",\"source\":" + jsonString(r.source) +
                      ",\"dest\":" + jsonString(r.dest) + ",\"source_offset\":" + std::to_string(r.sourceOffset) +
                      ",\"dest_offset\":" + std::to_string(r.destOffset) + ",\"length\":" + std::to_string(r.length) +
                      ",\"block_size\":" + std::to_string(r.blockSize) + ",\"compared_bytes\":" +
                      std::to_string(f.compared) + ",\"differing_blocks\":" + std::to_string(f.blocks) +
                      ",\"differing_bytes\":" + std::to_string(f.bytes) + ",\"ranges\":" + rangesJson(f.ranges, r) +
                      ",\"seconds\":" + secs + ",\"snapshot\":" + (snapshot ? "true" : "false") + "}\n";
    std::fputs(out.c_str(), stdout);
}

void printText(const DiffOptions& o, const Found& f, double seconds)
{
    const JobParams& r = o.range;
    if (f.blocks == 0) {
        std::printf("equal: %s of %s and %s compared in %.2f s; a sync would copy nothing\n",
                    formatBytes(f.compared).c_str(), r.source.c_str(), r.dest.c_str(), seconds);
        return;
    }
    std::printf("differ: a sync would copy %llu blocks (%s, %llu bytes) in %zu ranges of %s compared in %.2f s\n",
                static_cast<unsigned long long>(f.blocks), formatBytes(f.bytes).c_str(),
                static_cast<unsigned long long>(f.bytes), f.ranges.size(), formatBytes(f.compared).c_str(), seconds);
    // Under quiet the summary line above is still printed; only the list of ranges is left out.
    if (o.quiet) return;
    for (size_t i = 0; i < f.ranges.size() && i < kListed; ++i) {
        const DiffRange& d = f.ranges[i];
        std::printf("  %s at +%llu (source byte %llu, destination byte %llu)\n", formatBytes(d.length).c_str(),
                    static_cast<unsigned long long>(d.offset),
                    static_cast<unsigned long long>(r.sourceOffset + d.offset),
                    static_cast<unsigned long long>(r.destOffset + d.offset));
    }
    // With 13 ranges, ten are listed and this line speaks of 3 more.
    if (f.ranges.size() > kListed) std::printf("  ... and %zu more ranges (--json lists them all)\n", f.ranges.size() - kListed);
}

}  // namespace

void addDifference(std::vector<DiffRange>* ranges, uint64_t offset, uint64_t length)
{
    // Only the last range is looked at, which is why blocks must come in ascending order. Blocks
    // of 4096 at 0 and 4096 become one range of 8192; the next one at 16384 starts a new range.
    if (!ranges->empty() && ranges->back().offset + ranges->back().length == offset) {
        ranges->back().length += length;
        return;
    }
    ranges->push_back(DiffRange{offset, length});
}

int runDiff(const DiffOptions& options, Notes& notes)
{
    // A copy, because rangeProblem rewrites the paths and the length.
    DiffOptions o = options;
    const Clock::time_point began = Clock::now();
    Found f;
    bool snapshot = false;
    // Captures by reference, so the JSON of a failure shows the options, figures and snapshot flag
    // as they stand at that moment: zeros before the loop, the blocks judged so far within it.
    auto fail = [&](int code, const std::string& message) {
        if (code != INTERRUPTED || !message.empty()) std::fprintf(stderr, "%s: diff: %s\n", kProgram, message.c_str());
        if (o.json) printJson(o, code, f, secondsSince(began), snapshot, message);
        return code;
    };

    std::string problem = rangeProblem(&o);
    if (!problem.empty()) return fail(TROUBLE, problem);
    const JobParams& r = o.range;

    std::string why;
    // From here on each return closes the node, and the destination once it is open, through their
    // destructors.
    Node node{DigestQuery::findNode(r.source.c_str(), &why)};
    if (node.fd < 0) return fail(TROUBLE, "cannot ask the storage server of " + r.source + " for digests: " + why);
    Fd dest{openForCheck(r.dest, r.destOffset, r.length)};
    if (dest.fd < 0) return fail(TROUBLE, "cannot open " + r.dest + ": " + std::strerror(errno));

    // Settled before the loop, so that the JSON of a run that fails halfway carries the flag too.
    snapshot = serviceWrites(r.dest, o.bound);
    if (snapshot) {
        notes.note("note: a job of the service is writing " + r.dest +
                   ": these figures are a snapshot of a destination that is changing");
    }
    Interrupts interrupts;
    interrupts.install();

    const uint64_t block = r.blockSize;
    // A block size of 65536 gives 64 blocks a chunk; one above 4 MiB gives a single block, and the
    // buffer grows to hold it.
    const uint64_t perChunk = std::max<uint64_t>(1, kChunk / block);
    std::vector<unsigned char> data(perChunk * block);
    // The chunk's blocks are digested here together, one per vector lane.
    std::vector<const BYTE*> blocks(perChunk);
    std::vector<size_t> lengths(perChunk);
    std::vector<BYTE> local(perChunk * 16);
    // The first source sector past the range, counted from the start of the disk and rounded up:
    // 1000 bytes from byte 0 end at sector 2.
    const QWORD endSector = (r.sourceOffset + r.length + kSector - 1) / kSector;
    ProgressFigures fig;
    fig.label = "Comparing";
    fig.total = r.length;
    RateMeter rate;

    DigestQuery::clearChecksumCache();
    for (uint64_t pos = 0; pos < r.length;) {
        // Looked at once a chunk, so an interruption takes effect after the chunk in hand and the
        // figures cover whole chunks.
        if (interrupts.count() > 0) {
            notes.breakLine();
            return fail(INTERRUPTED, "interrupted after " + formatBytes(f.compared) + " of " + formatBytes(r.length));
        }
        const uint64_t want = std::min(perChunk * block, r.length - pos);
        long long got = readFully(dest.fd, data.data(), want, r.destOffset + pos);
        // readFully retries short reads itself, so a smaller count means that the destination ends
        // there, and a negative one a read error.
        if (got != static_cast<long long>(want)) {
            notes.breakLine();
            return fail(TROUBLE, "cannot read " + r.dest + " at byte " + std::to_string(r.destOffset + pos) + ": " +
                                     (got < 0 ? std::strerror(errno) : "it ends there"));
        }
        // Rounded up so that a short last block counts: 100000 bytes in blocks of 65536 make two,
        // of 65536 and 34464 bytes.
        const size_t count = static_cast<size_t>((want + block - 1) / block);
        for (size_t k = 0; k < count; ++k) {
            blocks[k] = data.data() + k * block;
            lengths[k] = static_cast<size_t>(std::min(block, want - k * block));
        }
        // Block k's digest lands at local[k * 16], where the comparison below picks it up.
        md5Blocks(blocks.data(), lengths.data(), count, local.data());
        for (size_t k = 0; k < count; ++k) {
            const uint64_t at = k * block;
            const uint64_t len = lengths[k];
            const uint64_t offset = pos + at;
            // The digest query counts sectors from the start of the source disk, so the source
            // offset is added before dividing: offset 65536 with a source offset of 1048576 is
            // sector 2176.
            const DWORD sector = static_cast<DWORD>((r.sourceOffset + offset) / kSector);
            const WORD sectors = static_cast<WORD>(len / kSector);
            BYTE remote[16];
            std::vector<DigestFailure> failures;
            // Must be asked before the digest is fetched: a digest not yet at hand means that the
            // fetch waits for a new window, which is the cue below to ask for the one after it.
            const bool atHand = DigestQuery::checksumAtHand(sector, sectors);
            // A block shorter than a sector has no remote digest of its own
            // bytes: a sync copies it, so it counts as different.
            bool differs = sectors == 0;
            if (!differs) {
                if (DigestQuery::getChecksumAhead(node.fd, sector, sectors, remote, &failures) != 0) {
                    notes.breakLine();
                    const DigestFailure& d = failures.empty() ? DigestFailure{sector, sectors, "no reply"}
                                                              : failures.back();
                    return fail(TROUBLE, "the storage server of " + r.source + " did not answer for sectors " +
                                             std::to_string(d.startSector) + " to " +
                                             std::to_string(QWORD{d.startSector} + 128ull * d.sectorCount - 1) +
                                             ": " + d.cause);
                }
                // As the compare stage does: the next window is asked for as
                // soon as one arrives, so the server digests it meanwhile.
                if (!atHand) DigestQuery::askAhead(node.fd, endSector);
                differs = std::memcmp(remote, &local[k * 16], sizeof remote) != 0;
            }
            if (differs) {
                ++f.blocks;
                f.bytes += len;
                addDifference(&f.ranges, offset, len);
            }
            // Blocks counted as different without a query are included, so a full run ends with
            // compared equal to the range's length.
            f.compared += len;
        }
        pos += want;
        rate.add(pos);
        fig.done = pos;
        fig.currentMBs = rate.mbPerSecond();
        double elapsed = secondsSince(began);
        // The time runs from the start of the command, so the checks before the loop count in the
        // average. A figure of -1 stands for one that cannot be worked out yet.
        fig.averageMBs = elapsed > 0 ? static_cast<double>(pos) / 1048576 / elapsed : -1;
        // With 1024 MiB of 4096 done in 10 s, the average is 102.4 and 3072 / 102.4 leaves 30 s.
        fig.secondsLeft = fig.averageMBs > 0 ? static_cast<double>(r.length - pos) / 1048576 / fig.averageMBs : -1;
        fig.extras = {{"differ " + formatBytes(f.bytes), 6}};
        notes.update(fig);
    }
    // Nothing is left to wait for, so the closing line goes without the time left.
    fig.showLeft = false;
    notes.finish(fig);

    const int code = f.blocks == 0 ? EQUAL : DIFFER;
    // Taken after the progress line is finished, and once, so that either form of output prints
    // the same moment.
    const double seconds = secondsSince(began);
    if (o.json) printJson(o, code, f, seconds, snapshot, "");
    else printText(o, f, seconds);
    return code;
}
