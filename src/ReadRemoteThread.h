#ifndef TVX_READREMOTETHREAD_H
#define TVX_READREMOTETHREAD_H

#include <string>

#include "Thread.h"
#include "Types.h"

class BufferQueue;

// Stage 3: fills every dirty block from readQueue with the same range read
// from the source device and passes every block on to writeQueue, in order.
// Counts the bytes read in readRemoteSize.
class ReadRemoteThread : public Thread {
public:
    ReadRemoteThread();
    ~ReadRemoteThread() override;

    void* start_routine() override;

    std::string filename;  // the source device
    QWORD start;           // srcOffset
    BufferQueue* readQueue;
    BufferQueue* writeQueue;
    BufferQueue* freeQueue;  // assigned by the job set-up, never used here
};

#endif
