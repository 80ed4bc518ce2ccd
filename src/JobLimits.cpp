/*
 * Checks a job's parameters in a fixed order and returns the first broken rule, later checks
 * relying on earlier ones.
 */
#include "JobLimits.h"

#include <cstdint>

#include "BufferMemory.h"

namespace {

const QWORD kSector = 512;

// a + b stays within the signed 64-bit range of a device position.
bool fitsPosition(QWORD a, QWORD b) { return a <= INT64_MAX && b <= INT64_MAX - a; }

}  // namespace

JobLimit brokenJobLimit(const JobShape& j, QWORD memoryBytes)
{
    if (j.alignSize == 0 || j.alignSize > INT32_MAX) return JobLimit::AlignSize;
    if (j.blockSize == 0 || j.blockSize > INT32_MAX) return JobLimit::BlockSize;
    if (j.blockCount == 0) return JobLimit::BlockCount;
    if (!fitsPosition(j.srcOffset, j.length)) return JobLimit::SourcePosition;
    if (!fitsPosition(j.destOffset, j.length)) return JobLimit::DestPosition;
    if (!buffersFitMemory(j.blockCount, j.blockSize, j.alignSize, memoryBytes)) return JobLimit::Memory;
    if (j.microscan) {
        if (j.srcOffset % kSector != 0) return JobLimit::SectorOffset;
        // Division drops a partial sector: 262,143 bytes count as 511 sectors, and 511 * 128 =
        // 65,408 still fits 16 bits.
        if (j.blockSize / kSector >= 512) return JobLimit::WindowBlockSize;
        // The sum cannot wrap, as SourcePosition was checked above; ending exactly at 2^32 sectors
        // is allowed.
        if (j.srcOffset + j.length > (QWORD(1) << 32) * kSector) return JobLimit::AddressableEnd;
    }
    return JobLimit::None;
}
