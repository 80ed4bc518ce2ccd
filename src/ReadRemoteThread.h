#ifndef TVX_READREMOTETHREAD_H
#define TVX_READREMOTETHREAD_H

#include <string>

#include "Thread.h"
#include "Types.h"

class Buffer;
class BufferBatch;
class BufferQueue;
struct BlockRun;

// Stage 3: fills every dirty block from readQueue with the same range read
// from the source device and passes every block on to writeQueue, in order.
// Counts the bytes read in readRemoteSize. Under a rate limit (maxRate) it
// reads at most maxRate bytes a second, at an even pace (TokenBucket); the
// blocks found equal cost nothing.
class ReadRemoteThread : public Thread {
public:
    ReadRemoteThread();
    ~ReadRemoteThread() override;

    void* start_routine() override;
    // Reads one block of a run that was not read whole, at its own
    // position: true when it was read whole (and counted); false, logged
    // with the job's cause, otherwise.
    bool readBlock(int fd, Buffer* node, const std::string& device);
    // The run's block `failed` could not be read: it becomes the
    // CTRLCODE_FAIL buffer at the head of writeQueue, after the blocks
    // passed on before it.
    void failRun(const BlockRun& run, int failed, Buffer* next, BufferBatch* batch);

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
