#include "ReadRemoteThread.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "BlockRun.h"
#include "Buffer.h"
#include "BufferBatch.h"
#include "BufferQueue.h"
#include "Controller.h"
#include "DeviceIo.h"
#include "PageCache.h"
#include "TokenBucket.h"

namespace {

// The source's reads for the engine (BlockRun): what is read whole is
// counted in readRemoteSize and goes on to the batch; a block that cannot
// be read fails the job.
class SourceReads final : public BlockRun::Mover {
public:
    SourceReads(int descriptor, QWORD rangeStart, const std::string& device, BufferBatch* batch)
        : Mover(descriptor, rangeStart, false), device_(device), batch_(batch)
    {
    }

    void moved(QWORD bytes) override { controller.readRemoteSize.fetch_add(bytes, std::memory_order_relaxed); }

    bool failed(Buffer* node, QWORD position, int got, int err) override
    {
        char text[1024];
        std::snprintf(text, sizeof text, "Read Remote Failed: fd=%d, start=%llu, size=%d, errno=%d.", fd,
                      static_cast<unsigned long long>(position), node->length, err);
        controller.logError(text);
        controller.logCause(Controller::STATE_FAILED, readCause(device_, position, got, err));
        return false;
    }

    void pass(Buffer* node) override { batch_->pass(node); }

private:
    const std::string& device_;
    BufferBatch* const batch_;
};

}  // namespace

ReadRemoteThread::ReadRemoteThread() : start(0), maxRate(0), readQueue(nullptr), writeQueue(nullptr), freeQueue(nullptr) {}

ReadRemoteThread::~ReadRemoteThread() = default;

void* ReadRemoteThread::start_routine()
{
    const std::string device = "source disk " + filename;
    std::string cause;
    int fd = openDevice(filename, O_RDONLY, device, &cause);
    if (fd < 0) {
        controller.logCause(Controller::STATE_FAILED, cause);
        exitBuffer = makeFailBuffer(readQueue, "Failed to open remote disk for reading");
        writeQueue->appendHead(exitBuffer);
        return nullptr;
    }

    // The job is ending once an abort is pending or the write stage has set
    // its final state (a failed write): no wait for the rate then, so that
    // the stage reaches the control buffer and release need not wait it out.
    TokenBucket bucket(maxRate, [] {
        const Controller::State s = controller.state.load(std::memory_order_relaxed);
        return controller.abortPending.load(std::memory_order_relaxed) || s == Controller::STATE_COMPLETED ||
               s == Controller::STATE_FAILED || s == Controller::STATE_ABORTED;
    });
    // The reads move forward through the range (every block in a whole
    // copy, the differing ones in compare mode).
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // Runs. Dirty blocks that follow each other on the source and wait in
    // readQueue together are read with one call: the stage waits for a
    // run's first block only (BufferBatch::take) and takes the others with
    // tryRemoveHead, which never waits. What cuts a run short:
    //  - a block that cannot be taken at once (none is waiting, or the
    //    compare stage is passing one on);
    //  - a clean block, a block that does not follow the run's last one, or
    //    the limits of BlockRun: that block is handled next, on its own;
    //  - under a rate limit, a block whose turn has not come yet: it is
    //    handled next, on its own, and waits for its turn then. So no
    //    block waits for the turn of the blocks behind it in its run, and
    //    the blocks go on one by one at the rate (at 1 KiB/s, a 4 KiB block
    //    every 4 s), never as a run held back until its last block's turn;
    //  - a control buffer: the run is read and passed on first (its blocks
    //    came before it), then the control buffer ends the stage.
    // The blocks passed on before a run are handed over before its first
    // block waits for its turn and before it is read (the read may wait on
    // the device), so that neither holds back a block already read, and a
    // failed read's CTRLCODE_FAIL buffer, which goes to the head of
    // writeQueue and overtakes what waits there, never overtakes one. A
    // run that is not read whole is read again block by block, so that the
    // failing block is the one reported, and the blocks before it go on
    // first, as they would one by one.
    // The source's pages are released behind the stage (ReadBehind), what
    // the system read ahead around the runs of compare mode included.
    BufferBatch batch(writeQueue);
    ReadBehind behind(fd);
    SourceReads reads(fd, start, device, &batch);
    for (;;) {
        BlockRun run;
        if (Buffer* control = run.startDirty(&batch, readQueue)) {
            controller.log("Read Remote Thread exit because of noo-data buffer!");
            exitBuffer = batch.handOver(control);
            break;
        }
        batch.flush();
        // The run's first block waits for its turn; a block behind it joins
        // only when its own turn has come too (after a pause, or behind a
        // slow read), never to be waited for.
        bucket.take(run.bytes);
        run.gatherDirty(&batch, readQueue,
                        [&](const Buffer* b) { return bucket.tryTake(static_cast<QWORD>(b->length)); });
        const int failed = run.move(reads);
        if (failed >= 0) {
            exitBuffer = run.handOnFailure(failed, &batch, writeQueue, BlockRun::HEAD);
            break;
        }
        behind.read(start + run.offset(), run.bytes);
    }
    behind.finish();
    ::close(fd);
    return nullptr;
}
