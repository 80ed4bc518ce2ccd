/*
 * Works out physical memory from sysconf and checks by division whether buffers fit half a given
 * amount.
 */
#include "BufferMemory.h"

#include <unistd.h>

QWORD physicalMemory()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return UINT64_MAX;
    return static_cast<QWORD>(pages) * static_cast<QWORD>(pageSize);
}

bool buffersFitMemory(QWORD count, QWORD blockSize, QWORD alignSize, QWORD memoryBytes)
{
    // count * perBuffer <= memoryBytes / 2, without the product overflowing.
    QWORD perBuffer = blockSize + alignSize;
    if (perBuffer == 0) return true;
    // With memoryBytes 1000 and perBuffer 200, 500 / 200 rounds down to 2, so a count of 3 is
    // refused.
    return count <= memoryBytes / 2 / perBuffer;
}
