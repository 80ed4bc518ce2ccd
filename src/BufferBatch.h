#ifndef TVX_BUFFERBATCH_H
#define TVX_BUFFERBATCH_H

class Buffer;
class BufferQueue;

// A stage's hand-over of data buffers to its output queue in batches.
//
// Passing a block on wakes the next stage when it sleeps on its empty input,
// and waking a thread costs far more than the few pointer updates of the
// hand-over. A stage that is busy (its input holds more blocks) therefore
// holds the blocks it passes on and hands them over together: once kMaxHeld
// are held, and always before it waits for its own input. The next stage
// then wakes once per batch, and the output's mutex is taken once per batch.
// Order is unchanged: a batch goes to the output's tail in the order its
// blocks were passed, and a control buffer goes to the output only after a
// flush() has handed over every block passed before it.
//
// The rule that keeps held blocks from being held up: a stage hands over
// what it holds before every call that can wait on something outside the
// pipeline (a device read or write, a reply of the storage server). A
// stalled device or server then holds only the block it is working on,
// never the ones it finished, and a failure that sends its control buffer
// to the output's head cannot overtake a finished block that one-by-one
// hand-over would have let through. A stage whose every block needs such a
// call hands its blocks over one by one and does not batch at all.
//
// Liveness: a stage waits for its input only in take(), which hands over
// first, and holds blocks only while it runs code that does not wait, so
// every held block is handed over within a bounded time.
//
// One object per stage, used only by the stage's thread.
class BufferBatch {
public:
    // A full group of the compare stage goes on as one batch. Measured in
    // compare mode on identical images in memory (strace -c -f): with one
    // wake-up per batch, batches of 16, 32 or 64 all make 4,000 to 6,000
    // futex calls per GiB, against 14,000 to 18,500 with batches of 4 on a
    // counting semaphore (which made a system call for every buffer posted
    // while its consumer was still waking). The thread switches stay about
    // 1,700 per GiB whatever the size (perf, sched_switch): one or two per
    // run of the local read stage, as a stage faster than the one before
    // it sleeps once it has caught up.
    static const int kMaxHeld = 32;

    explicit BufferBatch(BufferQueue* output);

    // The next buffer of `input`: the one kept (below) when there is one;
    // at once when one can be taken without waiting; otherwise the held
    // blocks are handed over first, then it waits (removeHead; with
    // `wakeFor` above 1, removeHeadBatch: until that many have come).
    Buffer* take(BufferQueue* input, int wakeFor = 1);
    // A buffer taken from the input but not handled yet (the one that cut
    // a run short; nullptr: none): the next take returns it.
    void keep(Buffer* node);
    // The buffer kept, no longer kept (nullptr when none).
    Buffer* takeKept();
    // Passes a data buffer on: held, and handed over with its batch.
    void pass(Buffer* node);
    // Hands the held blocks over. Call before anything else appends to the
    // output (a control buffer at the head or the tail), so that it follows
    // them.
    void flush();
    // A control buffer that ends the stage: the held blocks are handed
    // over, then `control` goes to the output's tail behind them. Returns
    // it (the stage's exitBuffer).
    Buffer* handOver(Buffer* control);

private:
    BufferQueue* output;
    Buffer* held[kMaxHeld];  // passed, not yet handed over, in order
    int count;
    Buffer* kept;            // taken, not yet handled
};

#endif
