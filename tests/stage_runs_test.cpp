// The stages' runs, with the queues filled by hand before a stage's body
// runs on the test's thread: which waiting blocks a stage gathers into one
// read or write, what cuts a run short (a control buffer, the range's end, a
// clean block, a block that does not follow the run's last one, the run's
// limit), and that every block still lands at its own place, in order, with
// no buffer lost or taken past the range. Where a block of a run fails, each
// stage's queue, end and order of the failing block and the blocks behind
// it; and where the write stage's end waits while the job is paused. Media
// errors and failing writes inside runs are rows of pipeline_faults_test.cpp,
// on real failing devices, through the real service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "BlockRun.h"
#include "Buffer.h"
#include "BufferQueue.h"
#include "Controller.h"
#include "ReadLocalThread.h"
#include "ReadRemoteThread.h"
#include "WriteLocalThread.h"
#include "support/Devices.h"
#include "support/Harness.h"

using namespace tvxtest;

namespace {

const int kBlock = 64 * 1024;

// A data buffer of kBlock bytes whose data area holds `fill`.
Buffer* dataBuffer(char fill = 'x')
{
    Buffer* b = new Buffer(kBlock, 512);
    std::memset(b->start, fill, static_cast<size_t>(b->size));
    return b;
}

Buffer* controlBuffer(Buffer::CTRLCODE code)
{
    Buffer* b = new Buffer(1024, 512);
    b->ctrlcode = code;
    return b;
}

// A block as the stages before the one under test leave it.
Buffer* block(QWORD offset, int length, bool dirty, char fill = 'x')
{
    Buffer* b = dataBuffer(fill);
    b->offset = offset;
    b->length = length;
    b->dirty = dirty;
    return b;
}

// Everything `q` holds, in order (the queue gives up its buffers: the
// caller's queue `keep` takes them back so that they are freed with it).
std::vector<Buffer*> drain(BufferQueue* q, BufferQueue* keep)
{
    std::vector<Buffer*> all;
    while (Buffer* b = q->tryRemoveHead()) all.push_back(b);
    for (Buffer* b : all) keep->appendTail(b);
    return all;
}

std::string bytesOf(const Buffer* b) { return std::string(reinterpret_cast<const char*>(b->start), b->length); }

class StageRunsTest : public testing::Test {
protected:
    void SetUp() override
    {
        TVX_REQUIRE_PRIVATE_TMP();
        controller.readRemoteSize = 0;
        controller.writeLocalSize = 0;
        controller.readLocalSize = 0;
    }
    TempDir dir;
    BufferQueue in, out, rest;
};

// The local read stage: N data buffers wait in freeQueue, perhaps with a
// control buffer among them. It reads the range from byte 4096 of the
// destination.
struct LocalCase {
    const char* name;
    int before;             // data buffers ahead of the control buffer
    Buffer::CTRLCODE code;  // CTRLCODE_DATA: no control buffer
    int after;              // data buffers behind it
    QWORD length;           // the range
    int blocksOut;          // data blocks passed on
    Buffer::CTRLCODE last;  // the control buffer behind them
    int left;               // buffers left in freeQueue
};

const LocalCase kLocalCases[] = {
    // The run's blocks were taken before the abort came to the head: they
    // are read and passed on ahead of it; nothing behind it is taken.
    {"an abort among the waiting buffers", 6, Buffer::CTRLCODE_ABORT, 2, 16 * kBlock, 6, Buffer::CTRLCODE_ABORT, 2},
    // No buffer is taken past the range's end: the one after the short last
    // block becomes CTRLCODE_COMPLETED and the others stay free.
    {"the range ends inside the waiting buffers", 8, Buffer::CTRLCODE_DATA, 0, 3 * kBlock + kBlock / 2, 4,
     Buffer::CTRLCODE_COMPLETED, 3},
    // More blocks wait than one run may take: the range is read in runs of
    // the run's limit and a rest.
    {"more waiting blocks than one run takes", 41, Buffer::CTRLCODE_DATA, 0, 40 * kBlock, 40,
     Buffer::CTRLCODE_COMPLETED, 0},
};

TEST_F(StageRunsTest, LocalReadRunsStopAtControlBuffersAndTheRangesEnd)
{
    static_assert(40 * kBlock > BlockRun::kMaxBytes, "the last case needs more than one run");
    const std::string disk = randomBytes(4096 + 41 * kBlock, 3);
    writeFile(dir.file("dest.img"), disk);
    for (const LocalCase& c : kLocalCases) {
        SCOPED_TRACE(c.name);
        BufferQueue freeQueue, compareQueue;
        for (int i = 0; i < c.before; ++i) freeQueue.appendTail(dataBuffer());
        Buffer* control = c.code == Buffer::CTRLCODE_DATA ? nullptr : controlBuffer(c.code);
        if (control != nullptr) freeQueue.appendTail(control);
        for (int i = 0; i < c.after; ++i) freeQueue.appendTail(dataBuffer());

        ReadLocalThread stage;
        stage.freeQueue = &freeQueue;
        stage.compareQueue = &compareQueue;
        stage.microscan = true;
        stage.filename = dir.file("dest.img");
        stage.start = 4096;
        stage.length = c.length;
        stage.reallyRead();

        std::vector<Buffer*> passed = drain(&compareQueue, &rest);
        ASSERT_EQ(passed.size(), static_cast<size_t>(c.blocksOut + 1));
        QWORD offset = 0;
        for (int i = 0; i < c.blocksOut; ++i) {
            const Buffer* b = passed[i];
            ASSERT_EQ(b->ctrlcode, Buffer::CTRLCODE_DATA) << "block " << i;
            EXPECT_EQ(b->offset, offset) << "block " << i;
            EXPECT_EQ(static_cast<QWORD>(b->length), std::min<QWORD>(kBlock, c.length - offset)) << "block " << i;
            EXPECT_FALSE(b->dirty) << "block " << i;
            EXPECT_TRUE(bytesOf(b) == disk.substr(4096 + offset, b->length)) << "block " << i << " holds other bytes";
            offset += static_cast<QWORD>(b->length);
        }
        EXPECT_EQ(passed.back()->ctrlcode, c.last);
        EXPECT_EQ(stage.exitBuffer, passed.back());
        if (control != nullptr) {
            EXPECT_EQ(passed.back(), control);
        }
        EXPECT_EQ(drain(&freeQueue, &rest).size(), static_cast<size_t>(c.left));
    }
}

// What the remote read and the local write stages are given: dirty runs cut
// short by a clean block, by a gap in the offsets and by the control buffer,
// and a short last block, at offsets of the range that starts at byte 512
// of either disk.
struct Given {
    QWORD offset;
    int length;
    bool dirty;
};
const Given kGiven[] = {{0, kBlock, true},          {kBlock, kBlock, true},     {2 * kBlock, kBlock, false},
                        {3 * kBlock, kBlock, true}, {4 * kBlock, kBlock, true}, {6 * kBlock, kBlock, true},
                        {7 * kBlock, 1000, true}};
const QWORD kDirtyBytes = 5 * kBlock + 1000;

void fillInput(BufferQueue* q)
{
    for (const Given& g : kGiven) q->appendTail(block(g.offset, g.length, g.dirty));
    q->appendTail(controlBuffer(Buffer::CTRLCODE_COMPLETED));
}

TEST_F(StageRunsTest, RemoteReadRunsGatherOnlyAdjacentDirtyBlocks)
{
    const std::string source = randomBytes(512 + 8 * kBlock, 5);
    writeFile(dir.file("src.img"), source);
    fillInput(&in);

    ReadRemoteThread stage;
    stage.filename = dir.file("src.img");
    stage.start = 512;
    stage.readQueue = &in;
    stage.writeQueue = &out;
    stage.start_routine();

    std::vector<Buffer*> passed = drain(&out, &rest);
    ASSERT_EQ(passed.size(), std::size(kGiven) + 1);
    for (size_t i = 0; i < std::size(kGiven); ++i) {
        const Given& g = kGiven[i];
        ASSERT_EQ(passed[i]->offset, g.offset) << "the order changed at " << i;
        const std::string want = g.dirty ? source.substr(512 + g.offset, g.length) : std::string(g.length, 'x');
        EXPECT_TRUE(bytesOf(passed[i]) == want) << "block at " << g.offset;
    }
    EXPECT_EQ(passed.back()->ctrlcode, Buffer::CTRLCODE_COMPLETED);
    EXPECT_EQ(controller.readRemoteSize.load(), kDirtyBytes);
}

TEST_F(StageRunsTest, WriteRunsGatherOnlyAdjacentDirtyBlocks)
{
    const std::string before = randomBytes(512 + 9 * kBlock, 6);
    writeFile(dir.file("dest.img"), before);
    // Each dirty block carries bytes of its own, the clean one others.
    char fill = 'a';
    for (const Given& g : kGiven) in.appendTail(block(g.offset, g.length, g.dirty, g.dirty ? fill++ : 'x'));
    in.appendTail(controlBuffer(Buffer::CTRLCODE_COMPLETED));
    controller.state = Controller::STATE_RUNNING;

    WriteLocalThread stage;
    stage.writeQueue = &in;
    stage.freeQueue = &out;
    stage.filename = dir.file("dest.img");
    stage.start = 512;
    stage.start_routine();

    std::string want = before;
    fill = 'a';
    for (const Given& g : kGiven)
        if (g.dirty) want.replace(512 + g.offset, g.length, std::string(g.length, fill++));
    EXPECT_TRUE(readFile(dir.file("dest.img")) == want) << "the destination differs from the blocks given";
    std::vector<Buffer*> back = drain(&out, &rest);
    ASSERT_EQ(back.size(), std::size(kGiven) + 1);
    for (size_t i = 0; i < std::size(kGiven); ++i) EXPECT_EQ(back[i]->offset, kGiven[i].offset) << i;
    EXPECT_EQ(back.back()->ctrlcode, Buffer::CTRLCODE_COMPLETED);
    EXPECT_EQ(controller.writeLocalSize.load(), kDirtyBytes);
    EXPECT_EQ(controller.state.load(), Controller::STATE_COMPLETED);
}

// A block of a run fails: the run's four blocks of 4 KiB wait together in
// the stage's input, followed by a buffer that cuts the run short (kept for
// the stage's next take), and the device ends (or fills) inside block
// `failing`. The blocks before it go on as they would one by one; it becomes
// the stage's CTRLCODE_FAIL buffer; the run's later blocks and the kept
// buffer follow it, never moved. Where each lands is the stage's own rule:
// the local read stage and the write stage put it at the tail of their
// output behind every block handed over, the remote read stage at the head
// of writeQueue, ahead even of the blocks it read just before.
struct FailCase {
    const char* name;
    int failing;  // the block of the run whose transfer fails
};
const FailCase kFailCases[] = {{"the run's first block", 0}, {"a middle block", 2}, {"the run's last block", 3}};
const int kSmall = 4096;
const int kRunBlocks = 4;

// `output`, from its head, is exactly `expected`.
void expectQueue(BufferQueue* output, BufferQueue* keep, const std::vector<Buffer*>& expected)
{
    const std::vector<Buffer*> got = drain(output, keep);
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], got[i]) << "place " << i << " of the output";
}

Buffer* smallBlock(QWORD offset, bool dirty, char fill = 'x')
{
    Buffer* b = new Buffer(kSmall, 512);
    std::memset(b->start, fill, kSmall);
    b->offset = offset;
    b->length = kSmall;
    b->dirty = dirty;
    return b;
}

// The run's blocks as `make` gives them, appended to `input` in order with
// `kept` behind them: the blocks, in order.
std::vector<Buffer*> queueRun(BufferQueue* input, const std::function<Buffer*(int)>& make, Buffer* kept)
{
    std::vector<Buffer*> run;
    for (int i = 0; i < kRunBlocks; ++i) {
        run.push_back(make(i));
        input->appendTail(run.back());
    }
    input->appendTail(kept);
    return run;
}

// The order the engine leaves: `before` (handed over ahead, in order), the
// failing block, the run's later blocks, the kept buffer.
std::vector<Buffer*> failedRunOrder(const std::vector<Buffer*>& run, int failing, Buffer* kept,
                                    std::vector<Buffer*> before)
{
    before.push_back(run[failing]);
    for (int k = failing + 1; k < kRunBlocks; ++k) before.push_back(run[k]);
    before.push_back(kept);
    return before;
}

TEST_F(StageRunsTest, LocalReadFailureGoesToTheTailBehindTheBlocksReadBeforeIt)
{
    for (const FailCase& c : kFailCases) {
        SCOPED_TRACE(c.name);
        const std::string disk = randomBytes(static_cast<size_t>(c.failing) * kSmall + 1000, 7);
        writeFile(dir.file("dest.img"), disk);
        BufferQueue freeQueue, compareQueue;
        Buffer* kept = controlBuffer(Buffer::CTRLCODE_ABORT);
        const std::vector<Buffer*> run = queueRun(&freeQueue, [](int) { return new Buffer(kSmall, 512); }, kept);

        ReadLocalThread stage;
        stage.freeQueue = &freeQueue;
        stage.compareQueue = &compareQueue;
        stage.microscan = true;
        stage.filename = dir.file("dest.img");
        stage.length = 8 * kSmall;
        stage.reallyRead();

        EXPECT_EQ(run[c.failing], stage.exitBuffer);
        EXPECT_EQ(Buffer::CTRLCODE_FAIL, run[c.failing]->ctrlcode);
        for (int i = 0; i < c.failing; ++i) {
            EXPECT_EQ(Buffer::CTRLCODE_DATA, run[i]->ctrlcode) << i;
            EXPECT_TRUE(bytesOf(run[i]) == disk.substr(static_cast<size_t>(i) * kSmall, kSmall)) << i;
        }
        EXPECT_EQ(static_cast<QWORD>(c.failing) * kSmall, controller.readLocalSize.load());
        expectQueue(&compareQueue, &rest, failedRunOrder(run, c.failing, kept, {run.begin(), run.begin() + c.failing}));
        EXPECT_EQ(nullptr, freeQueue.tryRemoveHead()) << "a CTRLCODE_COMPLETED buffer was taken";
    }
}

TEST_F(StageRunsTest, RemoteReadFailureGoesToTheHeadAheadOfEveryBlockWaiting)
{
    for (const FailCase& c : kFailCases) {
        SCOPED_TRACE(c.name);
        controller.readRemoteSize = 0;
        const std::string source = randomBytes(static_cast<size_t>(c.failing) * kSmall + 1000, 8);
        writeFile(dir.file("src.img"), source);
        BufferQueue readQueue, writeQueue;
        Buffer* waiting = smallBlock(64 * kSmall, false);  // handed to the write stage earlier
        writeQueue.appendTail(waiting);
        Buffer* kept = smallBlock(kRunBlocks * kSmall, false);  // clean: cuts the run short
        const std::vector<Buffer*> run =
            queueRun(&readQueue, [](int i) { return smallBlock(static_cast<QWORD>(i) * kSmall, true); }, kept);

        ReadRemoteThread stage;
        stage.filename = dir.file("src.img");
        stage.readQueue = &readQueue;
        stage.writeQueue = &writeQueue;
        stage.start_routine();

        EXPECT_EQ(run[c.failing], stage.exitBuffer);
        EXPECT_EQ(Buffer::CTRLCODE_FAIL, run[c.failing]->ctrlcode);
        for (int i = 0; i < c.failing; ++i) {
            EXPECT_TRUE(bytesOf(run[i]) == source.substr(static_cast<size_t>(i) * kSmall, kSmall)) << i;
        }
        EXPECT_EQ(static_cast<QWORD>(c.failing) * kSmall, controller.readRemoteSize.load());
        std::vector<Buffer*> expected = {run[c.failing], waiting};
        expected.insert(expected.end(), run.begin(), run.begin() + c.failing);
        for (int k = c.failing + 1; k < kRunBlocks; ++k) expected.push_back(run[k]);
        expected.push_back(kept);
        expectQueue(&writeQueue, &rest, expected);
    }
}

TEST_F(StageRunsTest, WriteFailureEndsTheJobAndGoesToTheTailBehindTheBlocksWritten)
{
    for (const FailCase& c : kFailCases) {
        SCOPED_TRACE(c.name);
        controller.writeLocalSize = 0;
        controller.state = Controller::STATE_RUNNING;
        // A file system with room for `failing` blocks besides its filler.
        const std::string at = dir.file("full" + std::to_string(c.failing));
        Mount full("-t tmpfs -o size=" + std::to_string((c.failing + 1) * 4) + "k tmpfs", at);
        ASSERT_TRUE(full.ok());
        writeFile(at + "/filler", std::string(kSmall, 'f'));
        writeFile(at + "/dest.img", "");
        BufferQueue writeQueue, freeQueue;
        Buffer* back = smallBlock(64 * kSmall, false);  // given back earlier
        freeQueue.appendTail(back);
        Buffer* kept = controlBuffer(Buffer::CTRLCODE_COMPLETED);
        const std::vector<Buffer*> run = queueRun(
            &writeQueue,
            [](int i) { return smallBlock(static_cast<QWORD>(i) * kSmall, true, static_cast<char>('a' + i)); }, kept);

        WriteLocalThread stage;
        stage.writeQueue = &writeQueue;
        stage.freeQueue = &freeQueue;
        stage.filename = at + "/dest.img";
        stage.start_routine();

        EXPECT_EQ(Controller::STATE_FAILED, controller.state.load()) << "the kept COMPLETED buffer ended the job";
        EXPECT_EQ(run[c.failing], stage.exitBuffer);
        EXPECT_EQ(Buffer::CTRLCODE_FAIL, run[c.failing]->ctrlcode);
        EXPECT_EQ(static_cast<QWORD>(c.failing) * kSmall, controller.writeLocalSize.load());
        std::string written;
        for (int i = 0; i < c.failing; ++i) written += std::string(kSmall, static_cast<char>('a' + i));
        EXPECT_TRUE(readFile(at + "/dest.img").substr(0, written.size()) == written);
        std::vector<Buffer*> before = {back};
        before.insert(before.end(), run.begin(), run.begin() + c.failing);
        expectQueue(&freeQueue, &rest, failedRunOrder(run, c.failing, kept, before));
    }
}

// A job that ends while paused: the write stage gives back the buffers it
// holds before it sets the final state, and each give-back waits while the
// pause holds freeQueue's lock. So when it still holds a block's buffer as
// the control buffer comes, the job stays Running (Paused, as the command
// thread has it) until the lock is let go; when it holds none, the final
// state shows at once and the stage waits only to give back the control
// buffer.
TEST_F(StageRunsTest, WriteStageEndingWhilePausedWaitsAtItsHandOverBeforeTheStateOnlyWhenItHoldsBlocks)
{
    const struct {
        const char* name;
        bool blockHeld;  // a clean block's buffer comes just ahead of the control buffer
    } cases[] = {{"a block's buffer held", true}, {"nothing held", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller.state = Controller::STATE_RUNNING;
        writeFile(dir.file("dest.img"), std::string(kSmall, 'd'));
        BufferQueue writeQueue, freeQueue;
        if (c.blockHeld) writeQueue.appendTail(smallBlock(0, false));
        Buffer* control = controlBuffer(Buffer::CTRLCODE_COMPLETED);
        writeQueue.appendTail(control);
        WriteLocalThread stage;
        stage.writeQueue = &writeQueue;
        stage.freeQueue = &freeQueue;
        stage.filename = dir.file("dest.img");

        freeQueue.lock();
        ASSERT_EQ(0, stage.create());
        const bool completed = pollUntil([] { return controller.state.load() == Controller::STATE_COMPLETED; },
                                         std::chrono::milliseconds(c.blockHeld ? 300 : 10000));
        const bool returned = stage.join(std::chrono::milliseconds(0));
        freeQueue.unlock();
        ASSERT_TRUE(stage.join(std::chrono::milliseconds(10000)));
        EXPECT_FALSE(returned) << "the stage gave a buffer back through the pause";
        EXPECT_EQ(!c.blockHeld, completed);
        EXPECT_EQ(Controller::STATE_COMPLETED, controller.state.load());
        EXPECT_EQ(control, drain(&freeQueue, &rest).back());
    }
}

}  // namespace
