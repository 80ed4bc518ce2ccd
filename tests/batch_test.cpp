// Hand-over in batches: a block passed to a batch is invisible to a take
// until the batch is handed over, tryRemoveHead never waits (an empty count,
// a held lock), and BufferBatch hands over what it holds before its stage
// waits, so a ring of stages that pass blocks in batches neither loses a
// block nor stalls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "Buffer.h"
#include "BufferBatch.h"
#include "BufferQueue.h"
#include "support/Harness.h"

using tvxtest::pollUntil;

namespace {

const std::chrono::milliseconds kBound(10000);

// Blocks passed to a batch reach the output only when it is flushed (or
// full), behind what the output already held, in the order they were passed.
TEST(BatchTest, PassedBlocksAreTakenOnlyOnceHandedOverAndInOrder)
{
    BufferQueue q;
    Buffer first(0, 512), a(0, 512), b(0, 512);
    q.appendTail(&first);
    BufferBatch batch(&q);
    batch.pass(&a);
    batch.pass(&b);
    EXPECT_EQ(q.tryRemoveHead(), &first);
    EXPECT_EQ(q.tryRemoveHead(), nullptr) << "taken before it was handed over";
    batch.flush();
    EXPECT_EQ(q.tryRemoveHead(), &a);
    EXPECT_EQ(q.tryRemoveHead(), &b);
    EXPECT_EQ(q.tryRemoveHead(), nullptr);
    EXPECT_EQ(a.next, &a) << "a taken buffer is linked to itself";
    // A full batch goes without a flush.
    std::deque<Buffer> blocks;
    for (int i = 0; i < BufferBatch::kMaxHeld; ++i) blocks.emplace_back(0, 512);
    for (Buffer& block : blocks) batch.pass(&block);
    for (Buffer& block : blocks) EXPECT_EQ(q.tryRemoveHead(), &block);
}

TEST(BatchTest, TryRemoveHeadDoesNotWaitForAHeldLockAndKeepsTheCount)
{
    BufferQueue q;
    Buffer a(0, 512);
    q.appendTail(&a);
    std::atomic<bool> locked(false), release(false);
    // The holder lets go after its bound at the latest; a take that comes
    // later gives the buffer, and the test fails.
    std::thread holder([&] {
        q.lock();
        locked = true;
        pollUntil([&] { return release.load(); }, kBound, std::chrono::milliseconds(1));
        q.unlock();
    });
    const bool held = pollUntil([&] { return locked.load(); }, kBound, std::chrono::milliseconds(1));
    if (held) {
        EXPECT_EQ(q.tryRemoveHead(), nullptr) << "a paused queue gave a buffer";
    }
    release = true;
    holder.join();
    ASSERT_TRUE(held) << "the holder never took the lock";
    EXPECT_EQ(q.tryRemoveHead(), &a) << "the count given back is still there";
}

// A ring of four stages, each passing blocks on through a BufferBatch, with
// fewer blocks than a batch holds and with more: every block makes every lap,
// in order, and the ring ends on the control buffer.
TEST(BatchTest, RingOfBatchingStagesPassesEveryBlockInOrder)
{
    for (int blocks : {1, 3, BufferBatch::kMaxHeld, 16}) {
        SCOPED_TRACE(std::to_string(blocks) + " blocks");
        const QWORD laps = 200;
        BufferQueue queues[4];
        std::vector<std::thread> stages;
        std::atomic<bool> outOfOrder(false);
        for (int s = 1; s < 4; ++s) {
            stages.emplace_back([&, s] {
                BufferBatch batch(&queues[(s + 1) % 4]);
                QWORD expected = 0;
                for (;;) {
                    Buffer* node = batch.take(&queues[s]);
                    if (node->ctrlcode != Buffer::CTRLCODE_DATA) {
                        batch.flush();
                        queues[(s + 1) % 4].appendTail(node);
                        return;
                    }
                    if (node->offset != expected++) outOfOrder = true;
                    batch.pass(node);
                }
            });
        }
        // Stage 0 numbers the blocks, as the local read stage does.
        for (int i = 0; i < blocks; ++i) queues[0].appendTail(new Buffer(64, 64));
        BufferBatch batch(&queues[1]);
        for (QWORD n = 0; n < laps * static_cast<QWORD>(blocks); ++n) {
            Buffer* node = batch.take(&queues[0]);
            node->offset = n;
            batch.pass(node);
        }
        Buffer* last = batch.take(&queues[0]);
        last->ctrlcode = Buffer::CTRLCODE_COMPLETED;
        batch.flush();
        queues[1].appendTail(last);
        for (std::thread& t : stages) t.join();
        EXPECT_FALSE(outOfOrder);
        // Every block is back in queue 0, the control buffer behind them.
        for (int i = 0; i < blocks - 1; ++i) {
            Buffer* block = queues[0].tryRemoveHead();
            EXPECT_NE(block, nullptr);
            delete block;
        }
        Buffer* control = queues[0].tryRemoveHead();
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->ctrlcode, Buffer::CTRLCODE_COMPLETED);
        delete control;
    }
}

}  // namespace
