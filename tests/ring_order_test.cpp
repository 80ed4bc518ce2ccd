// The order in which data buffers come back to the free queue. A running
// job's safe resume point is its status's ReadLocalSize - BlockCount x
// BlockSize (the client records it): with `count` buffers, the local read
// stage can have taken the buffer of block j only after the buffer of block
// j - count came back, so the point is safe exactly when buffers come back
// in block order, only from the write stage, and only once their block has
// been written. Here the four real stages run around their ring, except
// that every stage's free queue is the test's: it takes each buffer as it
// comes back, checks it, and only then hands it on to the local read
// stage. A stage that gave a buffer back early (before its write returned,
// or straight from a stage before the write stage) or out of order fails
// the checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "Buffer.h"
#include "BufferQueue.h"
#include "CompareThread.h"
#include "Controller.h"
#include "DigestQuery.h"
#include "ReadLocalThread.h"
#include "ReadRemoteThread.h"
#include "SgDriverEmu.h"
#include "WriteLocalThread.h"
#include "support/Harness.h"
#include "support/Launchers.h"
#include "support/SgDriverScope.h"

using namespace tvxtest;

namespace {

const std::chrono::milliseconds kBound(60000);

struct RingCase {
    const char* name;
    bool compare;      // compare mode; else a whole copy
    int blockSize;
    int count;         // buffers in the ring
    QWORD length;      // the range
    int differEvery;   // compare mode: blocks k with k % differEvery != 0 differ
    QWORD maxRate = 0; // the remote read stage's limit (bytes a second; 0: none)
    int wakeFor = 1;   // the local read stage's batch of free buffers
};

const RingCase kCases[] = {
    // Runs of differing blocks between equal ones: the clean blocks pass
    // the last two stages untouched, the dirty ones are read and written in
    // runs, and both kinds must come back in one order.
    {"compare mode, two of three blocks differ", true, 64 << 10, 64, 16 << 20, 3},
    {"compare mode, small blocks, every other differs", true, 4096, 256, 4 << 20, 2},
    // Large writes: a buffer given back before its write returned is seen
    // while the write is still under way.
    {"whole copy, 1 MiB blocks", false, 1 << 20, 4, 32 << 20, 0},
    // Under a limit, as the service runs it: the remote read stage reads a
    // block a turn, and the local read stage goes on once 16 buffers are back.
    {"compare mode under a rate limit, free buffers taken in batches", true, 64 << 10, 64, 16 << 20, 3, 64 << 20, 16},
};

class RingOrderTest : public testing::Test {
protected:
    void SetUp() override
    {
        TVX_REQUIRE_PRIVATE_TMP();
    }
    TempDir dir;
    EmuSgDriver driver;
    SgDriverScope useDriver{&driver};
};

TEST_F(RingOrderTest, BuffersComeBackInBlockOrderOnlyOnceWritten)
{
    const QWORD disk = 40 << 20;
    const std::string source = randomBytes(disk, 11);
    writeFile(dir.file("src.img"), source);
    StorageEmu emu({dir.file("src.img")}, {}, dir.path());
    ASSERT_TRUE(emu.ok());

    for (const RingCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // The destination: in compare mode every block k with
        // k % differEvery == 0 already equals the source; a whole copy
        // starts from zeros.
        std::string before(disk, '\0');
        if (c.compare) {
            before = randomBytes(disk, 12);
            for (QWORD off = 0, k = 0; off < c.length; off += c.blockSize, ++k)
                if (k % c.differEvery == 0) before.replace(off, c.blockSize, source, off, c.blockSize);
        }
        writeFile(dir.file("dest.img"), before);
        const int dest = ::open(dir.file("dest.img").c_str(), O_RDONLY);
        ASSERT_GE(dest, 0);

        controller.readLocalSize = 0;
        controller.sameDataSize = 0;
        controller.readRemoteSize = 0;
        controller.writeLocalSize = 0;
        controller.noDigestSize = 0;
        controller.failedDigestCommands = 0;
        controller.abortPending = false;
        controller.state = Controller::STATE_RUNNING;

        // The ring, with `returned` in the free queue's place for every
        // stage but the local read stage, which takes from freeQueue.
        BufferQueue freeQueue, compareQueue, readQueue, writeQueue, returned;
        for (int i = 0; i < c.count; ++i) freeQueue.appendTail(new Buffer(c.blockSize, 4096));
        ReadLocalThread readLocal;
        readLocal.filename = dir.file("dest.img");
        readLocal.length = c.length;
        readLocal.microscan = c.compare;
        readLocal.freeQueue = &freeQueue;
        readLocal.compareQueue = &compareQueue;
        readLocal.wakeFor = c.wakeFor;
        CompareThread compare;
        compare.filename = dir.file("src.img");
        compare.length = c.length;
        compare.microscan = c.compare;
        compare.compareQueue = &compareQueue;
        compare.readQueue = &readQueue;
        compare.freeQueue = &returned;
        ReadRemoteThread readRemote;
        readRemote.filename = dir.file("src.img");
        readRemote.readQueue = &readQueue;
        readRemote.writeQueue = &writeQueue;
        readRemote.maxRate = c.maxRate;
        readRemote.freeQueue = &returned;
        WriteLocalThread write;
        write.filename = dir.file("dest.img");
        write.writeQueue = &writeQueue;
        write.freeQueue = &returned;
        Thread* stages[] = {&readLocal, &compare, &readRemote, &write};
        for (Thread* s : stages) ASSERT_EQ(s->create(), 0);

        // Each buffer as it comes back. The wait spins (no sleep between
        // looks), so a buffer is looked at as soon as it is posted: a write
        // still under way is seen as one.
        QWORD expected = 0;  // the next block's offset in block order
        std::string failure;
        std::string bytes;
        Buffer* node = nullptr;
        for (;;) {
            if (!pollUntil([&] { return (node = returned.tryRemoveHead()) != nullptr; }, kBound,
                           std::chrono::milliseconds(0))) {
                failure = "no buffer came back for " + std::to_string(kBound.count()) + " ms";
                break;
            }
            if (node->ctrlcode != Buffer::CTRLCODE_DATA) break;
            if (failure.empty() && node->offset != expected) {
                failure = "the block at " + std::to_string(node->offset) + " came back where the one at " +
                          std::to_string(expected) + " was due";
            }
            // Its bytes on the destination are the source's by now; so are
            // those of every block before it, each checked when it came back.
            bytes.resize(static_cast<size_t>(node->length));
            if (failure.empty() &&
                (::pread(dest, &bytes[0], bytes.size(), static_cast<off_t>(node->offset)) !=
                     static_cast<ssize_t>(bytes.size()) ||
                 bytes.compare(0, bytes.size(), source, node->offset, bytes.size()) != 0)) {
                failure = "the block at " + std::to_string(node->offset) + " came back before it was written";
            }
            expected = node->offset + static_cast<QWORD>(node->length);
            // Its data mean nothing once it is back: a stage that still
            // used them would write these bytes instead.
            std::memset(node->start, 0xA5, static_cast<size_t>(node->size));
            freeQueue.appendTail(node);
        }
        // The control buffer goes round too, so that every stage ends.
        if (node != nullptr) freeQueue.appendTail(node);
        for (Thread* s : stages) EXPECT_TRUE(s->join(kBound));
        ::close(dest);

        EXPECT_EQ(failure, "");
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->ctrlcode, Buffer::CTRLCODE_COMPLETED);
        EXPECT_EQ(controller.state.load(), Controller::STATE_COMPLETED);
        EXPECT_EQ(expected, c.length) << "not every block came back";
        EXPECT_TRUE(readFile(dir.file("dest.img")).compare(0, c.length, source, 0, c.length) == 0)
            << "the destination's range differs from the source";
    }
}

}  // namespace
