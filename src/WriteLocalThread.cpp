#include "WriteLocalThread.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "BlockRun.h"
#include "Buffer.h"
#include "BufferBatch.h"
#include "BufferQueue.h"
#include "Controller.h"
#include "DeviceClaim.h"
#include "DeviceIo.h"
#include "LogWriter.h"
#include "PageCache.h"
#include "ServiceLog.h"

namespace {

Controller::State finalStateOf(Buffer::CTRLCODE code)
{
    switch (code) {
    case Buffer::CTRLCODE_COMPLETED: return Controller::STATE_COMPLETED;
    case Buffer::CTRLCODE_ABORT: return Controller::STATE_ABORTED;
    default: return Controller::STATE_FAILED;
    }
}

// "Failed to flush local disk: ..." for a write-back (or the final flush)
// that failed.
void logFlushLine(int fd, int err)
{
    char text[1024];
    std::snprintf(text, sizeof text, "Failed to flush local disk: fd=%d, errno=%d.", fd, err);
    controller.logError(text);
}

}  // namespace

// The flush line and the job's cause: the bytes written did not all reach
// the destination.
void WriteLocalThread::logFlushFailure(int fd, int err, const std::string& device)
{
    logFlushLine(fd, err);
    controller.logCause(Controller::STATE_FAILED, "cannot flush " + device + ": " + errnoText(err));
}

namespace {

// The destination's writes for the engine (BlockRun): what is written whole
// is counted in writeLocalSize and its buffer goes back to the batch; a
// block that cannot be written fails the job. A run written whole is handed
// to the write-behind before its last buffer goes back: a write-back that
// failed fails that block (settle), as a failed flush would.
class DestinationWrites final : public BlockRun::Mover {
public:
    DestinationWrites(WriteLocalThread* stage, int descriptor, const std::string& device, BufferBatch* batch,
                      WriteBehind* behind)
        : Mover(descriptor, stage->start, true), stage_(stage), device_(device), batch_(batch), behind_(behind)
    {
    }

    void moved(QWORD bytes) override { controller.writeLocalSize.fetch_add(bytes, std::memory_order_relaxed); }

    bool failed(Buffer* node, QWORD position, int, int err) override
    {
        char text[1024];
        std::snprintf(text, sizeof text, "Failed to write to local disk: fd=%d, start=%llu, size=%d.", fd,
                      static_cast<unsigned long long>(position), node->length);
        controller.logError(text);
        std::snprintf(text, sizeof text, "Errno=%d.", err);
        controller.logError(text);
        controller.logCause(Controller::STATE_FAILED, writeCause(device_, position, err));
        return false;
    }

    void pass(Buffer* node) override { batch_->pass(node); }

    // The write-behind may wait for the device: the buffers passed go back
    // first.
    bool settle(const BlockRun& run) override
    {
        batch_->flush();
        const int err = behind_->written(start + run.offset(), run.bytes);
        if (err == 0) return true;
        stage_->logFlushFailure(fd, err, device_);
        return false;
    }

private:
    WriteLocalThread* const stage_;
    const std::string& device_;
    BufferBatch* const batch_;
    WriteBehind* const behind_;
};

}  // namespace

WriteLocalThread::WriteLocalThread() : writeQueue(nullptr), freeQueue(nullptr), start(0) {}

WriteLocalThread::~WriteLocalThread() = default;

// Ordering of the end: this stage first gives back every buffer it holds
// for blocks written before the one that ends the job (BufferBatch), then
// sets the final state, and then gives the buffer that ended the job to
// freeQueue. Each give-back waits while the job is paused (the command
// thread holds freeQueue's lock), so a job that reaches its end while
// paused does not always show its final state at once:
//  - when the stage still holds buffers to give back (the blocks passed
//    since its last hand-over, as when the control buffer came straight
//    behind them), it waits at that hand-over, before it sets the state:
//    the job stays Paused until resume, which lets the hand-over through,
//    and the final state follows at once (abort of such a job resumes it
//    too, and the job ends as it would have, its abort buffer resting in a
//    queue);
//  - when it holds none, it sets the final state at once and waits only at
//    the last give-back: resume then refuses the ended job, and release
//    gives the pause's lock back before it waits for this thread and
//    deletes the queue.
// Either way no final state is lost, a paused job can always be resumed
// or released, and the state is set only once the stage's last write has
// returned and the destination was flushed.
void* WriteLocalThread::start_routine()
{
    const std::string device = "destination disk " + filename;
    std::string cause;
    int fd = openDevice(filename, O_WRONLY, device, &cause);
    // A block device is written only under the job's exclusive claim, which
    // this descriptor holds until the stage ends: a destination that is
    // mounted or held by another driver fails the job before any write.
    if (fd >= 0) fd = claimExclusively(fd, O_WRONLY, device, &cause);
    if (fd < 0) {
        controller.logError("Failed to open destination disk!");
        controller.logCause(Controller::STATE_FAILED, cause);
        exitBuffer = makeFailBuffer(writeQueue, "Failed to open local disk for writing");
        controller.setFinalState(Controller::STATE_FAILED);
        freeQueue->appendHead(exitBuffer);
        return nullptr;
    }

    // Runs. Dirty blocks that follow each other on the destination and wait
    // in writeQueue together are written with one call: the stage waits for
    // a run's first block only (BufferBatch::take) and takes the others with
    // tryRemoveHead, which never waits. What cuts a run short:
    //  - a block that cannot be taken at once;
    //  - a clean block, a block that does not follow the run's last one, or
    //    the limits of BlockRun: that block is handled next, on its own;
    //  - a control buffer: the run is written and its buffers given back
    //    first (its blocks came before it), then the control buffer ends
    //    the job.
    // The buffers given back before a run are handed over before it is written
    // (the write may wait on the device). A run that is not written whole is
    // written again block by block (writing a block's bytes twice at its
    // own place is harmless), so that the failing block is the one
    // reported and the blocks before it stay written and counted, as they
    // would one by one. Every run written whole is handed to the
    // write-behind, which keeps the job's dirty pages within its window and
    // releases them once written back.
    // The give-back keeps the resume point safe (Controller::freeQueue):
    // every buffer goes to freeQueue in the order it was taken, a run's
    // buffers only after the run's write returned, and a clean block (or
    // the buffer taken after a run) only after the run ahead of it. The
    // batch hands them over in that order; holding them back changes when
    // the local read stage sees them, never their order.
    BufferBatch batch(freeQueue);
    WriteBehind behind(fd);
    DestinationWrites writes(this, fd, device, &batch, &behind);
    Buffer* node;
    for (;;) {
        BlockRun run;
        if ((node = run.startDirty(&batch, writeQueue)) != nullptr) break;
        run.gatherDirty(&batch, writeQueue);
        batch.flush();
        const int failed = run.move(writes);
        if (failed < 0) continue;
        // The blocks written before the failing one stay written: make them
        // durable; the job has failed either way. The run's later blocks
        // (and a buffer taken after them) were never written: they follow
        // the control buffer into freeQueue.
        fdatasync(fd);
        behind.release();
        ::close(fd);
        exitBuffer = run.handOnFailure(failed, &batch, freeQueue, BlockRun::TAIL,
                                       [] { controller.setFinalState(Controller::STATE_FAILED); });
        return nullptr;
    }
    batch.flush();

    // A control buffer has arrived. "Completed" means the bytes are on the
    // destination: the write cache is flushed first, and a flush error (a
    // write-back that failed after write() had returned) ends the job as
    // failed instead.
    Controller::State finalState = finalStateOf(node->ctrlcode);
    if (fdatasync(fd) != 0) {
        const int err = errno;
        if (finalState == Controller::STATE_COMPLETED) {
            finalState = Controller::STATE_FAILED;
            node->ctrlcode = Buffer::CTRLCODE_FAIL;
            logFlushFailure(fd, err, device);
        } else {
            logFlushLine(fd, err);
        }
    }
    behind.release();
    ::close(fd);
    exitBuffer = node;
    // A failure's cause was logged by the stage that failed; an abort's is
    // logged here, where it is known to end the job (an abort that came
    // after the last block was handed out can still end it as Completed).
    if (finalState == Controller::STATE_ABORTED) {
        controller.logCause(finalState, "by the abort command; " + device + " is brought up to date only in part");
    }
    controller.setFinalState(finalState);
    freeQueue->appendTail(node);
    return nullptr;
}
