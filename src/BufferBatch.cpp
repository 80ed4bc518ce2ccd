#include "BufferBatch.h"

#include "BufferQueue.h"

BufferBatch::BufferBatch(BufferQueue* out) : output(out), count(0), kept(nullptr) {}

Buffer* BufferBatch::take(BufferQueue* input, int wakeFor)
{
    if (Buffer* node = takeKept()) return node;
    if (Buffer* node = input->tryRemoveHead()) return node;
    // About to wait, perhaps for a block that only these held ones, once
    // passed round the ring, can bring back.
    flush();
    return wakeFor > 1 ? input->removeHeadBatch(wakeFor) : input->removeHead();
}

void BufferBatch::keep(Buffer* node) { kept = node; }

Buffer* BufferBatch::takeKept()
{
    Buffer* node = kept;
    kept = nullptr;
    return node;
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

Buffer* BufferBatch::handOver(Buffer* control)
{
    flush();
    output->appendTail(control);
    return control;
}
