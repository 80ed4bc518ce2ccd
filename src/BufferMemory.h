#ifndef TVX_BUFFERMEMORY_H
#define TVX_BUFFERMEMORY_H

#include "Types.h"

// How much memory a job's block buffers may take: the one rule that the
// service's set refuses by ("Incorrect parameters!") and that tvxSyncCtl
// checks before it sends a job.

// This host's physical memory in bytes (UINT64_MAX when unknown).
QWORD physicalMemory();

// True when `count` buffers of `blockSize` + `alignSize` bytes take at most
// half of `memoryBytes`. Buffers that take nearly all of it make the service
// the largest process by far, the one the kernel's out-of-memory killer ends
// first, and the job with it.
bool buffersFitMemory(QWORD count, QWORD blockSize, QWORD alignSize, QWORD memoryBytes);

#endif
