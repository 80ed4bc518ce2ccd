#ifndef TVXSYNCCTL_VERIFY_H
#define TVXSYNCCTL_VERIFY_H

#include <cstdint>
#include <string>
#include <vector>

#include "Job.h"

class Interrupts;
class Notes;

// The result of comparing a job's range on both disks.
struct VerifyResult {
    enum Outcome { EQUAL, DIFFER, FAILED, INTERRUPTED };
    Outcome outcome = FAILED;
    uint64_t compared = 0;         // bytes of the range compared
    uint64_t differingBlocks = 0;  // blocks (of the job's block size) that differ
    // The range offsets of the first differing byte of the first
    // kMaxReported differing blocks, ascending.
    std::vector<uint64_t> firstDifferences;
    std::string error;  // FAILED: what could not be read

    static constexpr size_t kMaxReported = 10;
};

// Reads the job's range from the source and the destination on this host
// and compares them block by block, independent of the storage server's
// digests. Cached pages of block devices are dropped before reading, so
// the disks' contents are compared. Stops with INTERRUPTED when an interrupt
// arrives, with FAILED when a disk cannot be opened or read or ends inside
// the range. Reports progress on `notes` as it goes.
VerifyResult verifyRange(const JobParams& job, Interrupts* interrupts, Notes* notes);

#endif
