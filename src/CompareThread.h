#ifndef TVX_COMPARETHREAD_H
#define TVX_COMPARETHREAD_H

#include <string>
#include <vector>

#include "DigestFailureLog.h"
#include "DigestQuery.h"
#include "Thread.h"
#include "Types.h"

class Buffer;
class BufferBatch;
class BufferQueue;

// Stage 2: judges each clean block from compareQueue against the storage
// server's digest of the same source sectors, marks it dirty when they
// differ, counts equal bytes in sameDataSize, and passes every block on to
// readQueue, in order.
//
// It judges blocks in groups: it waits for one block, takes with it the
// blocks already waiting behind it (up to kMaxGroup), digests the clean ones
// together in vector lanes (Buffer::fillChecksums), then judges each in
// order against the storage server's digests. A control buffer ends a group:
// the blocks ahead of it are judged and passed on first.
//
// Once an abort is pending (Controller::abortPending) it asks no more
// digests: the clean blocks still in flight pass on unjudged (neither copied
// nor counted), and if such a block was passed on, a CTRLCODE_COMPLETED that
// follows is relabelled CTRLCODE_ABORT, since the range was not brought up
// to date.
//
// The digests come from the remote digest query (DigestQuery). A block whose
// digest cannot be had (the command failed, was refused or came back short)
// counts as different and is copied, and its bytes are counted in
// Controller::noDigestSize; failed commands are counted in
// failedDigestCommands and logged through DigestFailureLog, which names the
// window, the device and the cause, and keeps a failure that repeats to a
// few lines.
class CompareThread : public Thread {
public:
    CompareThread();
    ~CompareThread() override;

    void* start_routine() override;

    // The most blocks judged as one group: two vectors of the widest lane
    // unit (AVX-512), four of AVX2. Measured against 64 with tvxSyncCtl's
    // buffers at twice and four times the group: a larger group digests a
    // little faster (9.0 against 8.2 GB/s on one core) but hands its blocks
    // on in larger bursts, and the jobs were no faster.
    static const int kMaxGroup = 32;

    std::string filename;  // the source device
    QWORD start;           // srcOffset
    QWORD length;          // the range's length in bytes
    bool microscan;        // compare mode; a whole copy only looks the node up
    BufferQueue* compareQueue;
    BufferQueue* readQueue;
    // Assigned by the job set-up, never used here: only the write stage
    // gives data buffers back (Controller::freeQueue says why).
    BufferQueue* freeQueue;

private:
    // Logs and counts the failed digest commands in `failures` and empties
    // it.
    void logFailures();
    // A command for the window from `startSector` was answered.
    void logAnswered(DWORD startSector);
    // The stage ends: what is left of the failure log, and the bytes that got
    // no digest.
    void logEnd();
    // Judges the n blocks of `group` in order and passes each on through
    // `batch`; the last one is passed on when it returns.
    void judgeGroup(Buffer* const* group, int n, int fd, BufferBatch* batch);

    std::vector<DigestFailure> failures;  // the stage thread's own
    DigestFailureLog failureLog;          // the stage thread's own
    QWORD endSector;  // the first sector past the range: no window is asked ahead from there
    // Blocks passed on unjudged because an abort was pending: neither copied
    // nor counted as equal.
    bool unjudged;
};

#endif
