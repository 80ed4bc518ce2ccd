#ifndef TVX_PAGECACHE_H
#define TVX_PAGECACHE_H

#include <deque>
#include <utility>

#include "Types.h"

// A job leaves the host's page cache to the host: the pages of both disks
// are released once the job is done with them, so that a sync of a disk
// many times the size of the memory does not push every other program's
// data out of it. What a job holds in the cache at any time is then the
// kernel's read-ahead in front of the two read stages and up to a chunk
// behind each (ReadBehind), and the write stage's write-behind window
// (WriteBehind::kWindow), whatever the disk's size.
//
// All of it is advice: where a file system or device cannot follow it,
// nothing else changes. On a file system made of its pages (tmpfs, ramfs)
// none of it is given: a release there frees nothing, but moves every page
// it is given to the inactive list, from which the next read of the page
// takes it back, under the list's lock both times (in memory, a whole copy
// into a destination rewritten in place spent a sixth of the service's
// samples there).

// Whether the pages of `fd`'s file can leave the page cache at all: false
// for a regular file on tmpfs or ramfs; true for a block device (whose node
// lies on a tmpfs) and when it cannot be told.
bool pagesReleasable(int fd);

// Releases the cached pages of [position, position + bytes) of `fd`: a
// range that the caller has read and will not read again, or has written
// and seen written back. Pages still dirty are kept.
void releasePages(int fd, QWORD position, QWORD bytes);

// A read stage's release behind its reads, which move forward through the
// disk (every block of the range, or in compare mode the differing ones).
//
// The system caches a file in folios of up to several pages, each aligned to
// its own size, and releases only the folios that lie wholly inside the
// range it is given: a release of exactly the bytes just read would keep
// every folio that crosses the end of a read, which is most of them when
// reads are smaller than folios. So the pages behind the reads are
// released in whole aligned chunks of kAlign (larger than any folio), from
// where the last release ended, and at the stage's end up to kReadAheadBound
// past its last read (what the system may have read ahead). Between the
// two, the pages between two reads of compare mode (the clean blocks the
// remote read stage never reads, but the system may have read ahead) are
// released too. One object per stage, used only by its thread.
class ReadBehind {
public:
    static const QWORD kAlign = 8 << 20;
    // More than the largest read-ahead window that Linux opens for a file
    // read sequentially: twice the device's read_ahead_kb, 8 MiB on this
    // project's development machine.
    static const QWORD kReadAheadBound = 64 << 20;

    explicit ReadBehind(int fd);

    // [position, position + bytes) has been read, and nothing before it will
    // be read again.
    void read(QWORD position, QWORD bytes);
    // The stage reads nothing more: releases the rest, up to
    // kReadAheadBound past the last read.
    void finish();

private:
    int fd;
    bool releases;    // pagesReleasable(fd)
    bool started;     // something has been read
    QWORD released;   // the pages before this have been released
    QWORD end;        // the end of the last read
};

// The local write stage's write-behind. Each range written is handed to the
// device at once (its write-back starts), and once more than kWindow bytes
// are under way the oldest ranges are waited for and released: the job's
// dirty pages stay within the window, the device always has the next writes
// queued, and the job's final flush (fdatasync) finds little left to do.
//
// A failed write-back is an error to act on: waiting for it consumes the
// error that a later fdatasync of the same descriptor would otherwise have
// reported, so the caller must end the job as failed when written() returns
// one. One object per job, used only by the write stage's thread.
class WriteBehind {
public:
    static const QWORD kWindow = 32 << 20;
    // Adjacent ranges are merged up to this size, so that the oldest one
    // waited for is a part of the window, never all of it: the device keeps
    // the rest queued meanwhile.
    static const QWORD kStep = kWindow / 4;

    explicit WriteBehind(int fd);

    // [position, position + bytes) has been written. 0, or the error number
    // of a write-back that failed (the bytes did not reach the device).
    int written(QWORD position, QWORD bytes);
    // After the job's final flush: releases the ranges still held.
    void release();

private:
    int fd;
    bool enabled;  // false on a file system made of its pages, or once the device refused the write-back calls
    QWORD held;    // bytes in `ranges`
    std::deque<std::pair<QWORD, QWORD>> ranges;  // (position, bytes), oldest first, under write-back
};

#endif
