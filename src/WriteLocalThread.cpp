#include "WriteLocalThread.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Buffer.h"
#include "BufferBatch.h"
#include "BufferQueue.h"
#include "Controller.h"
#include "DeviceClaim.h"
#include "DeviceIo.h"
#include "LogWriter.h"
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

}  // namespace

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

    BufferBatch batch(freeQueue);
    Buffer* node;
    for (;;) {
        node = batch.take(writeQueue);
        if (node->ctrlcode != Buffer::CTRLCODE_DATA) break;
        if (node->dirty) {
            // The write may wait on the device: the buffers already written
            // go back first.
            batch.flush();
            QWORD position = start + node->offset;
            errno = 0;
            int put = pwriten(fd, node->start, node->length, static_cast<off_t>(position));
            int err = errno;
            if (put != node->length) {
                char text[1024];
                std::snprintf(text, sizeof text, "Failed to write to local disk: fd=%d, start=%llu, size=%d.", fd,
                              static_cast<unsigned long long>(position), node->length);
                controller.logError(text);
                std::snprintf(text, sizeof text, "Errno=%d.", err);
                controller.logError(text);
                controller.logCause(Controller::STATE_FAILED, writeCause(device, position, err));
                node->ctrlcode = Buffer::CTRLCODE_FAIL;
                exitBuffer = node;
                // The blocks written before this one stay written: make them
                // durable; the job has failed either way.
                fdatasync(fd);
                ::close(fd);
                batch.flush();
                controller.setFinalState(Controller::STATE_FAILED);
                freeQueue->appendTail(node);
                return nullptr;
            }
            controller.writeLocalSize.fetch_add(static_cast<QWORD>(put), std::memory_order_relaxed);
        }
        batch.pass(node);
    }
    batch.flush();

    // A control buffer has arrived. "Completed" means the bytes are on the
    // destination: the write cache is flushed first, and a flush error (a
    // write-back that failed after write() had returned) ends the job as
    // failed instead.
    Controller::State finalState = finalStateOf(node->ctrlcode);
    if (fdatasync(fd) != 0) {
        const int err = errno;
        char text[1024];
        std::snprintf(text, sizeof text, "Failed to flush local disk: fd=%d, errno=%d.", fd, err);
        controller.logError(text);
        if (finalState == Controller::STATE_COMPLETED) {
            finalState = Controller::STATE_FAILED;
            node->ctrlcode = Buffer::CTRLCODE_FAIL;
            controller.logCause(finalState, "cannot flush " + device + ": " + errnoText(err));
        }
    }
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
