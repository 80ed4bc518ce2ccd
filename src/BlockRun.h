#ifndef TVX_BLOCKRUN_H
#define TVX_BLOCKRUN_H

#include <functional>

#include "Types.h"

class Buffer;
class BufferBatch;
class BufferQueue;

// A run: blocks that lie back to back on a disk, each in its own buffer,
// moved with one vector call (preadv, pwritev) straight between the device
// and each buffer's aligned data area: no copy, and one system call where
// one a block would be many.
//
// The one engine of the three stages that touch the disks (local read,
// remote read, local write). Each stage keeps its own rule of which blocks
// it gathers into a run and what cuts a run short (written beside its
// loop), its log texts, the queue end its failure goes to and what it does
// before that hand-on; the engine moves the run (move) and, when a block
// fails, hands on the failing block and the run's blocks behind it
// (handOnFailure), the same way for all three. A stage tells the engine
// only its device and what becomes of the blocks (its Mover): a later way
// of doing I/O (direct, several requests in flight) is a change here, not
// a fourth copy in the stages.
//
// Common to every run: its blocks are taken in queue order and each follows
// the one before it on the disk (its `offset` is the previous block's
// `offset` plus its `length`); a run holds at most kMaxBlocks blocks and
// kMaxBytes bytes, except that one block larger than that is a run of its
// own; and a run that does not move every byte is done again block by
// block, so that a failure (a media error, the end of the device) is found
// and reported for the block it belongs to, exactly as without runs.
//
// One object per run, on the stage's thread.
struct BlockRun {
    // The most bytes one run moves (chosen by measurement on ext4 with cold
    // caches and on loop devices: docs/performance.md).
    static const QWORD kMaxBytes = 1 << 20;
    // The most blocks of one run (its vector's length).
    static const int kMaxBlocks = 256;

    // What a stage tells the engine: its device, and what becomes of the
    // blocks moved. Used only by move, on the stage's thread.
    class Mover {
    public:
        // `fd`, the stage's device (opened and closed by the stage), holds
        // the job's range from byte `start`; the stage writes its blocks to
        // it (`writing`) or reads them.
        Mover(int device, QWORD rangeStart, bool writes) : fd(device), start(rangeStart), writing(writes) {}

        const int fd;
        const QWORD start;
        const bool writing;

        // Bytes that moved whole, a run's or one block's: the stage counts
        // them. By default nothing is counted.
        virtual void moved(QWORD bytes);
        // A block of a run that did not move whole did not move whole alone
        // either: `got` bytes of it moved at byte `position` of the device,
        // and `err` is the error number (0 when the device ended or took
        // nothing). The stage logs it. True when the block goes on all the
        // same (a media error on the destination's read leaves it dirty, so
        // that it is copied from the source); false when it fails the job.
        virtual bool failed(Buffer* node, QWORD position, int got, int err) = 0;
        // A block that went on, in run order: passed to the stage's batch.
        virtual void pass(Buffer* node) = 0;
        // After a run that moved whole, once every block of it but the last
        // has been passed: false when the last block fails after all (the
        // write stage's write-back, which may wait on the device: that
        // stage hands the passed blocks over first). The stage has logged
        // why. By default nothing can fail there.
        virtual bool settle(const BlockRun& run);

    protected:
        ~Mover() = default;
    };

    // Which end of its output queue a failing block goes to: the tail,
    // behind every block handed over before it; or the head, overtaking the
    // blocks waiting there (the remote read stage's failure, so that the
    // write stage writes none of them).
    enum End { TAIL, HEAD };

    Buffer* nodes[kMaxBlocks];
    int count = 0;
    QWORD bytes = 0;

    // True when `next`, a data buffer, may join the run: it follows the
    // run's last block on the disk and the limits leave room for it. Any
    // block may start an empty run.
    bool fits(const Buffer* next) const;
    void add(Buffer* node);
    // Starts an empty run for the stages that pass clean blocks through
    // (remote read, local write): takes buffers from `input` (batch->take,
    // which may wait) and passes the clean data blocks on until it takes a
    // dirty one, which becomes the run's first block (nullptr returned), or
    // a control buffer, which it returns (the run stays empty).
    Buffer* startDirty(BufferBatch* batch, BufferQueue* input);
    // Adds the dirty data blocks that wait at the head of `input` (taken
    // with tryRemoveHead, which never waits) while each may join the run and
    // `admit` (when given) lets it. The buffer taken that did not (a clean
    // block, one that does not follow or is not admitted, a control buffer)
    // is kept in `batch` for the stage's next take.
    void gatherDirty(BufferBatch* batch, BufferQueue* input,
                     const std::function<bool(const Buffer*)>& admit = nullptr);
    // The first block's offset within the job's range, as it was when the
    // block joined: readable after the run's buffers have been passed on,
    // when another stage may already reuse the first one.
    QWORD offset() const;

    // Moves the run for `stage`: its blocks back to back from the device
    // position of the first with one vector call (preadv, pwritev, again
    // after a short transfer), or, when that did not move every byte, each
    // block alone at its own position (preadn, pwriten) up to the first one
    // that fails. Every block that went on is passed (Mover::pass), in
    // order. Returns the index of the failing block, or -1 when none
    // failed: the blocks from it on are neither passed nor counted.
    int move(Mover& stage) const;

    // The end of a stage whose run's block `failed` (move's answer) failed:
    // relabels that block CTRLCODE_FAIL, hands over what `batch` holds
    // (every block that went on before it), runs `beforeHandOn` (when
    // given: the write stage sets the job's final state there), and puts
    // the failing block at `end` of `output`; the run's later blocks, never
    // moved, and the buffer `batch` kept (taken while gathering, not looked
    // at) follow it at the tail, where they stay once the control buffer
    // has ended the stages behind. Returns the failing block: the stage's
    // exitBuffer.
    Buffer* handOnFailure(int failed, BufferBatch* batch, BufferQueue* output, End end,
                          const std::function<void()>& beforeHandOn = nullptr) const;

private:
    QWORD firstOffset = 0;  // offset()

    // The bytes moved: `bytes` when the run went whole, fewer when the
    // device ended (or took nothing), -1 when a call failed.
    long long transfer(int fd, QWORD position, bool writing) const;
};

#endif
