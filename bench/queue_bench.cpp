// One round trip of a buffer between two threads: appendTail on one queue,
// the partner's removeHead and appendTail on a second queue, and removeHead
// back. Each iteration is one hand-over in each direction, the cost a block
// pays at every stage boundary when the pipeline runs dry.
#include <benchmark/benchmark.h>

#include <thread>

#include "Buffer.h"
#include "BufferQueue.h"

namespace {

void queue_round_trip(benchmark::State& state)
{
    BufferQueue there;
    BufferQueue back;
    // The partner returns every buffer and stops after forwarding a control
    // buffer, the same way a stage ends.
    std::thread partner([&] {
        for (;;) {
            Buffer* b = there.removeHead();
            back.appendTail(b);
            if (b->ctrlcode != Buffer::CTRLCODE_DATA) {
                return;
            }
        }
    });
    Buffer* block = new Buffer(65536, 512);
    for (auto _ : state) {
        there.appendTail(block);
        block = back.removeHead();
    }
    block->ctrlcode = Buffer::CTRLCODE_COMPLETED;
    there.appendTail(block);
    partner.join();
    delete back.removeHead();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(queue_round_trip)->UseRealTime();

}  // namespace
