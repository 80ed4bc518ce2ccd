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
class WriteLocalThread : public Thread {
public:
    WriteLocalThread();
    ~WriteLocalThread() override;

    void* start_routine() override;

    BufferQueue* writeQueue;
    BufferQueue* freeQueue;
    std::string filename;  // the destination device
    QWORD start;           // destOffset
};

#endif
