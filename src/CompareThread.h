#ifndef TVX_COMPARETHREAD_H
#define TVX_COMPARETHREAD_H

#include <string>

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
class CompareThread : public Thread {
public:
    CompareThread();
    ~CompareThread() override;

    void* start_routine() override;

    // Opens the SCSI generic node that addresses the same SCSI device as the
    // block device `sddev`; its descriptor (read-write), or -1 with no
    // descriptor left open.
    static int openSGbySD(const char* sddev);
    // The remote digest of `sector_count` sectors from `start_sector` into
    // the 16 bytes at `checksum`: 0, or 1 on failure with `checksum` and the
    // read-ahead cache untouched. A sector count of 0 (a block shorter than
    // one sector, which can never be judged equal) fails without a command.
    // Only the compare stage's thread calls it.
    static int getChecksumAhead(int fd, DWORD start_sector, WORD sector_count, BYTE* checksum);
    // Whether getChecksumAhead answers these sectors without waiting for a
    // reply (from the read-ahead cache, or refused at once).
    static bool checksumAtHand(DWORD start_sector, WORD sector_count);
    // Sends the command for the window that follows the cached one, unless
    // the cache is empty, a command sent ahead is still unanswered, or that
    // window starts at or after `end_sector`. getChecksumAhead reads its
    // reply when it next needs a digest the cache does not hold: at most one
    // command is outstanding, and replies are read in command order. A
    // failed send leaves nothing outstanding. Only the compare stage's
    // thread calls it.
    static void askAhead(int fd, QWORD end_sector);
    // Empties the process-wide read-ahead cache and forgets a command sent
    // ahead, so that a job is never answered from digests fetched before it
    // started.
    static void clearChecksumCache();

    std::string filename;  // the source device
    QWORD start;           // srcOffset
    QWORD length;          // the range's length in bytes
    BufferQueue* compareQueue;
    BufferQueue* readQueue;
    BufferQueue* freeQueue;
};

#endif
