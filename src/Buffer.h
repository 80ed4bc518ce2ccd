#ifndef TVX_BUFFER_H
#define TVX_BUFFER_H

#include <cstddef>

#include "Types.h"

// One block of a job, or a control message (ctrlcode != CTRLCODE_DATA).
//
// Ownership: a buffer owns its data area; a queue owns the buffers linked
// into it. Only the thread that holds a buffer (it made it, or took it with
// removeHead) touches its fields; the queue's mutex orders the hand-over.
// Buffers are never copied.
class Buffer {
public:
    enum CTRLCODE : DWORD {
        CTRLCODE_DATA = 0,
        CTRLCODE_COMPLETED = 1,
        CTRLCODE_FAIL = 2,
        CTRLCODE_ABORT = 3,
    };

    // msize <= 0: no data area. Otherwise allocates msize + align bytes and
    // sets start to the smallest multiple of align strictly above the
    // allocation (computed on the full address width). align must be > 0.
    // Throws Exception(0xFFFFFFFF) when the allocation fails.
    Buffer(int msize, int align);
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // checksum = MD5 of the `length` bytes at `start`.
    void fillChecksum();

    // Where data areas come from. Tests replace it (before any stage thread
    // runs) to make allocations fail; nullptr from it is a failed allocation.
    // The area is always released with free().
    static void* (*allocate)(std::size_t bytes);

    CTRLCODE ctrlcode;
    BYTE* buffer;       // the allocation, or nullptr
    BYTE* start;        // first byte of the aligned data area, or nullptr
    int size;           // capacity of the data area
    int length;         // valid bytes of the current block
    BYTE checksum[16];  // digest of the `length` bytes at `start`
    bool dirty;         // the block must be copied from the source
    QWORD offset;       // position of the block within the job's range
    Buffer* prev;       // queue links; a buffer in no queue links to itself
    Buffer* next;
};

#endif
