/*
 * Splits a range at the digests' reach and finds the part holding a point; partAt relies on the
 * ascending order rangeParts builds.
 */
#include "RangeParts.h"

#include "Probe.h"
#include "ResumeRules.h"

bool reachesPastDigests(const JobParams& whole)
{
    // The length test comes first so the subtraction cannot wrap; adding offset and length instead
    // could overflow.
    return whole.microscan && (whole.length > kDigestReach || whole.sourceOffset > kDigestReach - whole.length);
}

std::vector<RangePart> rangeParts(const JobParams& whole, const CopyShape& pastReach)
{
    RangePart first;
    first.job = whole;
    if (!reachesPastDigests(whole)) return {first};
    std::vector<RangePart> parts;
    // Where the reach lies in the range: at its start when it begins past it.
    const uint64_t line = whole.sourceOffset < kDigestReach ? kDigestReach - whole.sourceOffset : 0;
    // With source offset 1.5 TiB and length 1 TiB, this part compares 0.5 TiB and the copy takes
    // the rest.
    if (line > 0) {
        first.job.length = line;
        parts.push_back(first);
    }
    RangePart copied;
    copied.from = line;
    copied.job = restOf(whole, line);
    copied.job.microscan = false;
    copied.job.blockSize = pastReach.blockSize;
    copied.job.blockCount = pastReach.blockCount;
    copied.pastReach = true;
    parts.push_back(copied);
    return parts;
}

size_t partAt(const std::vector<RangePart>& parts, uint64_t at)
{
    // An empty list also gives 0, which indexes nothing.
    size_t i = 0;
    while (i + 1 < parts.size() && parts[i + 1].from <= at) ++i;
    return i;
}
