#ifndef TVXSYNCCTL_RANGEPARTS_H
#define TVXSYNCCTL_RANGEPARTS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Job.h"

// The jobs of the service that bring a sync's range up to date. The digest
// command addresses the source in 32-bit sectors, so the service's compare
// mode reaches the first 2 TiB of the source only (kDigestReach). A
// compare-mode range that reaches past that is brought up to date by two
// jobs, one after the other: a compare-mode job up to the digests' reach,
// then a whole copy of the rest (none before it when the range begins past
// the reach). Every other range is one job. The resume file covers the
// whole range whatever its parts, and its point moves from one part into
// the next.

// The blocks and buffers of the whole copy past the digests' reach.
struct CopyShape {
    uint32_t blockSize = 0;
    uint32_t blockCount = 0;
};

struct RangePart {
    uint64_t from = 0;       // where in the whole range the part begins
    JobParams job;           // the part as one job: from `from` to the part's end
    bool pastReach = false;  // the whole copy of the bytes past the digests' reach
    uint64_t end() const { return from + job.length; }
};

// Whether `whole` is a compare-mode range that reaches past the digests'
// reach (and so has a whole copy past it).
bool reachesPastDigests(const JobParams& whole);

// The parts of the range `whole`, in order; the whole copy past the
// digests' reach has the blocks and buffers `pastReach`, and the rest of
// `whole`'s parameters.
std::vector<RangePart> rangeParts(const JobParams& whole, const CopyShape& pastReach);

// The part that holds the point `at` of the whole range: the last one that
// begins at or below it (the last part for the range's end).
size_t partAt(const std::vector<RangePart>& parts, uint64_t at);

#endif
