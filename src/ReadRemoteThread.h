#ifndef TVX_READREMOTETHREAD_H
#define TVX_READREMOTETHREAD_H

#include <string>

#include "Thread.h"
#include "Types.h"

class BufferQueue;

// Stage 3: fills every dirty block from readQueue with the same range read
// from the source device and passes every block on to writeQueue, in order.
// Counts the bytes read in readRemoteSize. Under a rate limit (maxRate) it
// reads at most maxRate bytes a second, at an even pace (TokenBucket), each
// block at its own turn; the blocks found equal cost nothing. A block that
// cannot be read becomes the CTRLCODE_FAIL buffer at the head of writeQueue.
class ReadRemoteThread : public Thread {
public:
    ReadRemoteThread();
    ~ReadRemoteThread() override;

    void* start_routine() override;

    std::string filename;  // the source device
    QWORD start;           // srcOffset
    QWORD maxRate;         // bytes read from the source per second; 0: no limit
    BufferQueue* readQueue;
    BufferQueue* writeQueue;
    // Assigned by the job set-up, never used here: only the write stage
    // gives data buffers back (Controller::freeQueue says why).
    BufferQueue* freeQueue;
};

#endif
