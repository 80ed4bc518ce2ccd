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

bool WriteLocalThread::writeBlock(int fd, Buffer* node, const std::string& device)
{
    QWORD position = start + node->offset;
    errno = 0;
    int put = pwriten(fd, node->start, node->length, static_cast<off_t>(position));
    int err = errno;
    if (put == node->length) {
        controller.writeLocalSize.fetch_add(static_cast<QWORD>(put), std::memory_order_relaxed);
        return true;
    }
    char text[1024];
    std::snprintf(text, sizeof text, "Failed to write to local disk: fd=%d, start=%llu, size=%d.", fd,
                  static_cast<unsigned long long>(position), node->length);
    controller.logError(text);
    std::snprintf(text, sizeof text, "Errno=%d.", err);
    controller.logError(text);
    controller.logCause(Controller::STATE_FAILED, writeCause(device, position, err));
    return false;
}

WriteLocalThread::WriteLocalThread() : writeQueue(nullptr), freeQueue(nullptr), start(0) {}

WriteLocalThread::~WriteLocalThread() = default;

// Ordering of the end: this stage sets the final state first and gives the
// buffer that ended the job to freeQueue afterwards. The give-back waits
// while the job is paused (the command thread holds freeQueue's lock), and
// it must not hold the final state back: a job that ends while paused shows
// its final state at once, resume refuses it, and release gives the pause's
// lock back before it waits for this thread and deletes the queue.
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
    // would one by one. Every run written is handed to the write-behind,
    // which keeps the job's dirty pages within its window and releases them
    // once written back.
    // The give-back keeps the resume point safe (Controller::freeQueue):
    // every buffer goes to freeQueue in the order it was taken, a run's
    // buffers only after the run's write returned, and a clean block (or
    // the buffer taken after a run) only after the run ahead of it. The
    // batch hands them over in that order; holding them back changes when
    // the local read stage sees them, never their order.
    BufferBatch batch(freeQueue);
    WriteBehind behind(fd);
    Buffer* node;
    Buffer* next = nullptr;  // taken while gathering a run, not part of it
    for (;;) {
        node = next != nullptr ? next : batch.take(writeQueue);
        next = nullptr;
        if (node->ctrlcode != Buffer::CTRLCODE_DATA) break;
        if (!node->dirty) {
            batch.pass(node);
            continue;
        }
        BlockRun run;
        run.add(node);
        next = run.gatherDirty(writeQueue);
        batch.flush();
        const QWORD position = start + run.offset();
        int failed = -1;  // the block that could not be written
        if (run.write(fd, position) == static_cast<long long>(run.bytes)) {
            controller.writeLocalSize.fetch_add(run.bytes, std::memory_order_relaxed);
            // The write-behind may wait for the device: the run's buffers
            // go back first, all but the last, which is kept to end the job
            // with when a write-back has failed (as a failed flush would).
            for (int i = 0; i + 1 < run.count; ++i) batch.pass(run.nodes[i]);
            batch.flush();
            const int err = behind.written(position, run.bytes);
            if (err == 0) {
                batch.pass(run.nodes[run.count - 1]);
                continue;
            }
            logFlushFailure(fd, err, device);
            failed = run.count - 1;
        } else {
            for (int i = 0; i < run.count && failed < 0; ++i) {
                if (writeBlock(fd, run.nodes[i], device)) {
                    batch.pass(run.nodes[i]);
                } else {
                    failed = i;
                }
            }
            if (failed < 0) continue;
        }
        node = run.nodes[failed];
        node->ctrlcode = Buffer::CTRLCODE_FAIL;
        exitBuffer = node;
        // The blocks written before this one stay written: make them
        // durable; the job has failed either way.
        fdatasync(fd);
        behind.release();
        ::close(fd);
        batch.flush();
        controller.setFinalState(Controller::STATE_FAILED);
        freeQueue->appendTail(node);
        // The run's later blocks were not written (and a buffer taken after
        // them not looked at): they follow the control buffer into
        // freeQueue, where they stay once it has ended the other stages.
        for (int k = failed + 1; k < run.count; ++k) freeQueue->appendTail(run.nodes[k]);
        if (next != nullptr) freeQueue->appendTail(next);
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
