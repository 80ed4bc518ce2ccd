/*
 * Compares the source range of a job with its destination range byte by byte and counts the blocks
 * that differ. verifyRange() reads the same stretch of both disks, walks it block by block, and
 * moves on to the next block as soon as one differs. Interrupts are looked at between stretches,
 * and progress goes to Notes while it runs and once at the end. An open or read failure returns
 * early with the reason in the result's error.
 */
#include "Verify.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "Device.h"
#include "Interrupts.h"
#include "Notes.h"

// Before C++17 a static constexpr member needs this definition outside the class as soon as
// something takes its address or binds a reference to it.
constexpr size_t VerifyResult::kMaxReported;

namespace {

using Clock = std::chrono::steady_clock;

// Bytes read from each disk per step, whatever the block size: memory stays
// small for huge blocks, and reads stay large for small ones.
const size_t kChunk = 4 << 20;

// Closes the descriptor on every path out of verifyRange().
struct Fd {
    // Negative when the open failed, and then there is nothing to close. A copy of this struct
    // would close the descriptor twice.
    int fd;
    ~Fd()
    {
        if (fd >= 0) close(fd);
    }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// job.blockSize must not be zero, since positions are divided by it. A length of zero reads
// nothing and counts as EQUAL.
VerifyResult verifyRange(const JobParams& job, Interrupts* interrupts, Notes* notes)
{
    VerifyResult r;
    Fd src{openForCheck(job.source, job.sourceOffset, job.length)};
    if (src.fd < 0) {
        r.error = "cannot open " + job.source + ": " + std::strerror(errno);
        return r;
    }
    Fd dst{openForCheck(job.dest, job.destOffset, job.length)};
    if (dst.fd < 0) {
        r.error = "cannot open " + job.dest + ": " + std::strerror(errno);
        return r;
    }

    std::vector<char> a(kChunk), b(kChunk);
    // Only interrupts that arrive after this point stop the run; earlier ones are already in the
    // count.
    const int interruptsBefore = interrupts->count();
    const Clock::time_point began = Clock::now();
    Clock::time_point lastShown = began;
    uint64_t shownPos = 0;
    ProgressFigures fig;
    fig.label = "Verifying";
    fig.total = job.length;
    const uint64_t block = job.blockSize;

    uint64_t pos = 0;  // offset within the range
    while (pos < job.length) {
        if (interrupts->count() != interruptsBefore) {
            r.outcome = VerifyResult::INTERRUPTED;
            return r;
        }
        // The last step is shorter: a range of 10 MiB is read as 4, 4 and 2 MiB.
        size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, job.length - pos));
        struct Side {
            int fd;
            char* buf;
            uint64_t at;
            const std::string& name;
        } sides[] = {{src.fd, a.data(), job.sourceOffset + pos, job.source},
                     {dst.fd, b.data(), job.destOffset + pos, job.dest}};
        for (const Side& s : sides) {
            long long got = readFully(s.fd, s.buf, n, s.at);
            if (got < 0) {
                r.error = "cannot read " + s.name + " at byte " + std::to_string(s.at) + ": " + std::strerror(errno);
                return r;
            }
            if (static_cast<size_t>(got) < n) {
                r.error = s.name + " ends at byte " + std::to_string(s.at + static_cast<uint64_t>(got)) +
                          ", inside the range";
                return r;
            }
        }

        // Compare up to each block boundary; a block counts once, at its
        // first differing byte, and the rest of it is skipped.
        size_t i = 0;
        while (i < n) {
            uint64_t here = pos + i;
            // Blocks are counted from the start of the range, not of the disk. With 64 KiB blocks,
            // position 70000 lies in block 1, which ends at 131072.
            uint64_t blockEnd = (here / block + 1) * block;
            size_t span = static_cast<size_t>(std::min<uint64_t>(blockEnd - here, n - i));
            if (std::memcmp(a.data() + i, b.data() + i, span) != 0) {
                size_t k = 0;
                while (a[i + k] == b[i + k]) ++k;
                // Counting here is enough even for a block spread over several chunks, because the
                // skip below leaves the rest of it unread or uncompared.
                ++r.differingBlocks;
                if (r.firstDifferences.size() < VerifyResult::kMaxReported) r.firstDifferences.push_back(here + k);
                // Skip to the next block, also past this chunk's end.
                uint64_t skipTo = std::min<uint64_t>(blockEnd, job.length);
                // With 16 MiB blocks and a difference at 5 MiB, pos is 4 MiB and skipTo 16 MiB.
                // Setting pos to 12 MiB makes the addition below land on 16 MiB, so the chunks
                // between are never read.
                if (skipTo - pos >= n) {
                    i = n;
                    pos = skipTo - n;  // the loop below adds n
                    break;
                }
                i = static_cast<size_t>(skipTo - pos);
                continue;
            }
            i += span;
        }
        pos += n;
        // Includes bytes skipped in differing blocks, as do the speeds below.
        r.compared = pos;

        Clock::time_point now = Clock::now();
        if (now - lastShown >= std::chrono::milliseconds(200)) {
            fig.done = pos;
            double avg = static_cast<double>(pos) / 1048576 / std::max(seconds(now - began), 1e-3);
            fig.averageMBs = avg;
            // The speed since the last update; at least 200 ms have passed, so the divisor is not
            // zero.
            fig.currentMBs = static_cast<double>(pos - shownPos) / 1048576 / seconds(now - lastShown);
            lastShown = now;
            shownPos = pos;
            // At 100 MiB done in 0.5 s the average is 200, and 900 MiB left gives 4.5 seconds.
            fig.secondsLeft = static_cast<double>(job.length - pos) / 1048576 / avg;
            fig.extras = {{std::to_string(r.differingBlocks) + " blocks differ", 3}};
            notes->update(fig);
        }
    }
    r.compared = job.length;
    r.outcome = r.differingBlocks == 0 ? VerifyResult::EQUAL : VerifyResult::DIFFER;
    fig.done = job.length;
    double took = std::max(seconds(Clock::now() - began), 1e-3);
    fig.averageMBs = static_cast<double>(job.length) / 1048576 / took;
    fig.currentMBs = -1;
    fig.secondsLeft = 0;
    fig.extras = {{std::to_string(r.differingBlocks) + " blocks differ", 3}};
    notes->finish(fig);
    return r;
}
