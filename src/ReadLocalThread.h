#ifndef TVX_READLOCALTHREAD_H
#define TVX_READLOCALTHREAD_H

#include <string>

#include "Thread.h"
#include "Types.h"

class BufferQueue;

// Stage 1: takes empty buffers from freeQueue, fills each with the next block
// of the destination's range (or, in whole-copy mode, only labels it dirty),
// and passes it to compareQueue; sends CTRLCODE_COMPLETED behind the last
// block. Writes the job's progress figures (readLocalSize, usedTicks,
// averageSpeed, currentSpeed) in the global controller.
class ReadLocalThread : public Thread {
public:
    ReadLocalThread();
    ~ReadLocalThread() override;

    void* start_routine() override;
    void reallyRead();
    void dummyRead();
    // Adds `length` bytes to the current one-second window and returns the
    // speed of the last closed window, in MB/s. The window state is
    // process-wide and used only by the one local read stage that runs.
    double getCurrentSpeed(int length);

    BufferQueue* freeQueue;
    BufferQueue* compareQueue;
    bool microscan;
    std::string filename;  // the destination device
    QWORD start;           // destOffset
    QWORD length;          // bytes in the job's range
    // When freeQueue is empty, how many buffers the stage waits for before
    // it goes on (1: each one). Under a rate limit the remote read stage
    // sets the pace and the blocks ahead of it wait in its queue: the ring
    // then turns once a batch instead of once a block.
    int wakeFor = 1;
};

#endif
