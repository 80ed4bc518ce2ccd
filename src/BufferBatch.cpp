#include "BufferBatch.h"

#include "BufferQueue.h"

BufferBatch::BufferBatch(BufferQueue* out) : output(out), held(0) {}

Buffer* BufferBatch::take(BufferQueue* input)
{
    if (Buffer* node = input->tryRemoveHead()) return node;
    // About to wait, perhaps for a block that only these held ones, once
    // passed round the ring, can bring back.
    flush();
    return input->removeHead();
}

void BufferBatch::pass(Buffer* node)
{
    output->appendTailQuiet(node);
    if (++held == kMaxHeld) flush();
}

void BufferBatch::flush()
{
    output->post(held);
    held = 0;
}
