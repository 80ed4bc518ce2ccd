#include "BufferBatch.h"

#include "BufferQueue.h"

BufferBatch::BufferBatch(BufferQueue* out) : output(out), count(0) {}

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
    held[count++] = node;
    if (count == kMaxHeld) flush();
}

void BufferBatch::flush()
{
    output->appendTailBatch(held, count);
    count = 0;
}
