#ifndef TVX_BUFFERBATCH_H
#define TVX_BUFFERBATCH_H

class Buffer;
class BufferQueue;

// A stage's hand-over of data buffers to its output queue in small batches.
//
// Passing a block on wakes the next stage when it sleeps on its empty input,
// and waking a thread costs far more than the few pointer updates of the
// hand-over. A stage that is busy (its input holds more blocks) therefore
// links the blocks it passes on without posting them, and posts them together:
// once kMaxHeld are linked, and always before it waits for its own input.
// The next stage then wakes once per batch. Order is unchanged: the blocks
// are linked at once, in order, and a control buffer is posted only after
// every block linked ahead of it.
//
// The rule that keeps held blocks from being held up: a stage posts what it
// holds before every call that can wait on something outside the pipeline
// (a device read or write, a reply of the storage server). A stalled device
// or server then holds only the block it is working on, never the ones it
// finished, and a failure that sends its control buffer to the output's
// head cannot overtake a finished block that one-by-one hand-over would have
// let through. A stage whose every block needs such a call hands its blocks
// over one by one and does not batch at all.
//
// Liveness: a stage waits for its input only in take(), which posts first,
// and holds blocks only while it runs code that does not wait, so every held
// block is posted within a bounded time.
//
// One object per stage, used only by the stage's thread.
class BufferBatch {
public:
    static const int kMaxHeld = 4;

    explicit BufferBatch(BufferQueue* output);

    // The next buffer of `input`: at once when one can be taken without
    // waiting; otherwise the held blocks are posted first, then it waits
    // (removeHead).
    Buffer* take(BufferQueue* input);
    // Passes a data buffer on: linked at the output's tail now, posted with
    // its batch.
    void pass(Buffer* node);
    // Posts the held blocks. Call before anything else appends to the output
    // (a control buffer at the head or the tail), so that it follows them.
    void flush();

private:
    BufferQueue* output;
    int held;  // blocks linked but not yet posted
};

#endif
