#ifndef TVX_WRITELOCALTHREAD_H
#define TVX_WRITELOCALTHREAD_H

#include <string>

#include "Thread.h"
#include "Types.h"

class BufferQueue;

// Stage 4: writes every dirty block from writeQueue to the destination at its
// own position, returns every buffer to freeQueue, and sets the job's final
// state when a control buffer arrives or it fails itself. Counts the bytes
// written in writeLocalSize.
//
// It is the only stage that gives data buffers back, and it gives them back
// in the order they came (block order) and each only after its block's
// write has returned: the resume point ReadLocalSize - BlockCount x
// BlockSize rests on it (Controller::freeQueue).
class WriteLocalThread : public Thread {
public:
    WriteLocalThread();
    ~WriteLocalThread() override;

    void* start_routine() override;
    // Logs a failed write-back or final flush of the destination, with the
    // job's cause.
    void logFlushFailure(int fd, int err, const std::string& device);

    BufferQueue* writeQueue;
    BufferQueue* freeQueue;
    std::string filename;  // the destination device
    QWORD start;           // destOffset
};

#endif
