#ifndef TVXSYNCCTL_DIFF_H
#define TVXSYNCCTL_DIFF_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Job.h"

// `tvxSyncCtl diff`: what a compare-mode sync of the same range would copy,
// found the way the compare stage finds it (the destination's blocks
// digested here against the storage server's digests of the source, windows
// asked ahead), without a job and without writing anything. It talks to the
// source's SCSI generic node itself and needs no service.
struct DiffOptions {
    JobParams range;           // source, dest, offsets, length, block size
    bool lengthGiven = false;  // else: the source's size less its offset
    bool json = false;
    bool quiet = false;
    std::chrono::milliseconds bound{2000};  // for the look at the service's job
};

// One run of blocks that differ: `offset` from the start of the range.
struct DiffRange {
    uint64_t offset;
    uint64_t length;
};

// Adds the block [offset, offset + length) to `ranges`, merging it into the
// last range when the two touch. Blocks come in ascending order.
void addDifference(std::vector<DiffRange>* ranges, uint64_t offset, uint64_t length);

class Notes;

// Runs the command; output on standard output, progress on `notes` (which
// the command line keeps silent under --quiet and --json), errors on
// standard error. Exit status as cmp's: 0 equal, 1 differences found, 2
// trouble (usage, a disk that cannot be read, no storage server answering);
// 130 interrupted.
int runDiff(const DiffOptions& options, Notes& notes);

#endif
