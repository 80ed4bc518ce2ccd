#ifndef TVX_COMPARETHREAD_H
#define TVX_COMPARETHREAD_H

#include <string>
#include <vector>

#include "DigestQuery.h"
#include "Thread.h"
#include "Types.h"

class BufferQueue;

// Stage 2: judges each clean block from compareQueue against the storage
// server's digest of the same source sectors, marks it dirty when they
// differ, counts equal bytes in sameDataSize, and passes every block on to
// readQueue.
//
// Once an abort is pending (Controller::abortPending) it asks no more
// digests: the clean blocks still in flight pass on unjudged (neither copied
// nor counted), and if such a block was passed on, a CTRLCODE_COMPLETED that
// follows is relabelled CTRLCODE_ABORT, since the range was not brought up
// to date.
//
// The digests come from the remote digest query (DigestQuery). A block whose
// digest cannot be had (the command failed, was refused or came back short)
// counts as different and is copied; each failed command leaves a log line
// naming the window, the device and the cause.
class CompareThread : public Thread {
public:
    CompareThread();
    ~CompareThread() override;

    void* start_routine() override;

    std::string filename;  // the source device
    QWORD start;           // srcOffset
    QWORD length;          // the range's length in bytes
    BufferQueue* compareQueue;
    BufferQueue* readQueue;
    BufferQueue* freeQueue;

private:
    // Logs the failed digest commands in `failures` and empties it.
    void logFailures();

    std::vector<DigestFailure> failures;  // the stage thread's own
};

#endif
