#ifndef TVX_JOBLIMITS_H
#define TVX_JOBLIMITS_H

#include "Types.h"

// The values a job can run with: the one set of rules that the service's
// set refuses by ("Incorrect parameters!") and that tvxSyncCtl checks, and
// names, before it sends a job.

// A job's parameters as the rules see them.
struct JobShape {
    QWORD srcOffset;
    QWORD destOffset;
    QWORD length;
    QWORD blockSize;
    QWORD blockCount;
    QWORD alignSize;
    bool microscan;
};

// The first rule a job breaks.
enum class JobLimit {
    None,
    AlignSize,       // alignment 1 to 2^31 - 1
    BlockSize,       // block size 1 to 2^31 - 1
    BlockCount,      // at least one buffer
    SourcePosition,  // source offset plus length below 2^63
    DestPosition,    // destination offset plus length below 2^63
    Memory,          // the buffers within half of the host's memory (BufferMemory.h)
    // Compare mode: the digest command addresses whole 512-byte sectors with
    // a 32-bit start sector and a 16-bit window of 128 blocks.
    SectorOffset,    // a source offset in whole sectors
    WindowBlockSize, // blocks below 256 KiB
    AddressableEnd,  // the range within the first 2 TiB of the source
};

// The first rule `job` breaks on a host of `memoryBytes` (JobLimit::None
// when it breaks none). A job built from values that break one would divide
// by zero, get no data areas, never finish its range, wrap a device
// position, invite the out-of-memory killer, or ask the storage server for
// sectors its command cannot express.
JobLimit brokenJobLimit(const JobShape& job, QWORD memoryBytes);

#endif
