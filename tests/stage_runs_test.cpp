// The stages' runs, with the queues filled by hand before a stage's body
// runs on the test's thread: which waiting blocks a stage gathers into one
// read or write, what cuts a run short (a control buffer, the range's end, a
// clean block, a block that does not follow the run's last one, the run's
// limit), and that every block still lands at its own place, in order, with
// no buffer lost or taken past the range. Media errors and failing writes
// inside runs are rows of pipeline_faults_test.cpp, on real failing devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

}  // namespace
