#ifndef TVX_BLOCKRUN_H
#define TVX_BLOCKRUN_H

#include "Types.h"

class Buffer;
class BufferQueue;

// A run: blocks that lie back to back on a disk, each in its own buffer,
// moved with one vector call (preadv, pwritev) straight between the device
// and each buffer's aligned data area: no copy, and one system call where
// one a block would be many.
//
// Which blocks a stage may gather into a run, and what cuts a run short, is
// each stage's own rule (written beside its loop). Common to all of them:
// a run's blocks are taken in queue order and each follows the one before
// it on the disk (its `offset` is the previous block's `offset` plus its
// `length`); a run holds at most kMaxBlocks blocks and kMaxBytes bytes,
// except that one block larger than that is a run of its own; and a run
// that does not move every byte is done again block by block, so that a
// failure (a media error, the end of the device) is found and reported for
// the block it belongs to, exactly as without runs.
struct BlockRun {
    // The most bytes one run moves (chosen by measurement on ext4 with cold
    // caches and on loop devices: docs/performance.md).
    static const QWORD kMaxBytes = 1 << 20;
    // The most blocks of one run (its vector's length).
    static const int kMaxBlocks = 256;

    Buffer* nodes[kMaxBlocks];
    int count = 0;
    QWORD bytes = 0;

    // True when `next`, a data buffer, may join the run: it follows the
    // run's last block on the disk and the limits leave room for it. Any
    // block may start an empty run.
    bool fits(const Buffer* next) const;
    void add(Buffer* node);
    // Adds the dirty data blocks that wait at the head of `input` (taken
    // with tryRemoveHead, which never waits) while each may join the run.
    // Returns the buffer taken that did not (a clean block, one that does
    // not follow, a control buffer; the caller handles it next), or nullptr
    // when none more could be taken at once.
    Buffer* gatherDirty(BufferQueue* input);
    // The first block's offset within the job's range.
    QWORD offset() const;

    // Reads (or writes) every block's `length` bytes at its data area, the
    // blocks back to back from byte `position` of `fd`, calling again after
    // a short transfer. The bytes moved: `bytes` when the run went whole,
    // fewer when the device ended (or took nothing), -1 with errno when a
    // call failed.
    long long read(int fd, QWORD position) const;
    long long write(int fd, QWORD position) const;

private:
    long long move(int fd, QWORD position, bool writing) const;
};

#endif
