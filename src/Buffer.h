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
    // Control buffers end a job. Every stage keeps to these rules:
    //  - Any ctrlcode other than CTRLCODE_DATA makes a control buffer:
    //    COMPLETED (the local read stage, behind the last block, by
    //    relabelling the next buffer it takes), FAIL (a stage that cannot go
    //    on: it relabels the block it holds, or makes a Buffer(1024, 512)
    //    when it holds none), ABORT (the abort command: a Buffer(1024, 512)
    //    put at the head of the free queue).
    //  - A stage that takes a control buffer, or makes one because it failed,
    //    records it in exitBuffer, passes it on to its output queue (tail;
    //    head only where that stage says so), closes its device and returns.
    //    It takes nothing more, and decides all this from ctrlcode read
    //    before the append: once appended, the buffer belongs to the next
    //    stage, which may already have forwarded or changed it.
    //  - The queues form a ring (free -> local read -> compare -> remote
    //    read -> local write -> free), so one control buffer ends every stage
    //    still running, each after the blocks queued ahead of it, and comes
    //    to rest in the input queue of a stage that has already ended (or,
    //    when start could not create every stage, of the first stage that
    //    never ran), until the queues are destroyed.
    //  - At a tail it follows every block queued before it; at the head it
    //    overtakes the blocks waiting there.
    //  - It never becomes a data buffer again; its data and other fields mean
    //    nothing to the stages that forward it.
    //  - The local write stage sets the job's final state once, from the
    //    first control buffer it meets or its own failure; later control
    //    buffers only end the stages they meet.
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

    // A control buffer, Buffer(1024, 512) labelled `code`, or nullptr when
    // memory has run out (the allocation threw Exception or std::bad_alloc).
    static Buffer* newControl(CTRLCODE code);

    // For each of the `count` buffers at `nodes`: checksum = MD5 of its
    // `length` bytes at `start`. The blocks are digested together, side by
    // side in vector lanes (md5Blocks).
    static void fillChecksums(Buffer* const* nodes, std::size_t count);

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
