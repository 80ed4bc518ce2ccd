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
    //  - a control buffer: the run is read and passed on first (its blocks
    //    came before it), then the control buffer ends the stage.
    // The blocks passed on before a run are handed over before it is read (the
    // read may wait on the device). A run that is not read whole is read
    // again block by block, so that the failing block is the one reported,
    // and the blocks before it go on first, as they would one by one.
    // The source's pages are released behind the stage (ReadBehind), what
    // the system read ahead around the runs of compare mode included.
    BufferBatch batch(writeQueue);
    ReadBehind behind(fd);
    Buffer* next = nullptr;  // taken while gathering a run, not part of it
    for (;;) {
        Buffer* node = next != nullptr ? next : batch.take(readQueue);
        next = nullptr;
        if (node->ctrlcode != Buffer::CTRLCODE_DATA) {
            controller.log("Read Remote Thread exit because of noo-data buffer!");
            exitBuffer = node;
            batch.flush();
            writeQueue->appendTail(node);
            behind.finish();
            ::close(fd);
            return nullptr;
        }
        if (!node->dirty) {
            batch.pass(node);
            continue;
        }
        BlockRun run;
        run.add(node);
        next = run.gatherDirty(readQueue);
        // A failed read sends its CTRLCODE_FAIL buffer to the head of
        // writeQueue, where it overtakes what waits there: the blocks read
        // before it are handed over first, so that they are written as they
        // would be one by one.
        batch.flush();
        // Under a rate limit the run waits for each of its blocks' turn, so
        // the stage never reads more than one block ahead of the rate; the
        // wait comes after the hand-over, so it never holds back the blocks
        // read before it.
        for (int i = 0; i < run.count; ++i) bucket.take(static_cast<QWORD>(run.nodes[i]->length));
        const QWORD position = start + run.offset();
        if (run.read(fd, position) == static_cast<long long>(run.bytes)) {
            controller.readRemoteSize.fetch_add(run.bytes, std::memory_order_relaxed);
            for (int i = 0; i < run.count; ++i) batch.pass(run.nodes[i]);
        } else {
            for (int i = 0; i < run.count; ++i) {
                if (!readBlock(fd, run.nodes[i], device)) {
                    failRun(run, i, next, &batch);
                    ::close(fd);
                    return nullptr;
                }
                batch.pass(run.nodes[i]);
            }
        }
        behind.read(position, run.bytes);
    }
}

bool ReadRemoteThread::readBlock(int fd, Buffer* node, const std::string& device)
{
    QWORD position = start + node->offset;
    // A read that ends early at the end of the device sets no error code:
    // start from 0 so a stale one is never reported.
    errno = 0;
    int got = preadn(fd, node->start, node->length, static_cast<off_t>(position));
    int err = errno;
    if (got == node->length) {
        controller.readRemoteSize.fetch_add(static_cast<QWORD>(got), std::memory_order_relaxed);
        return true;
    }
    char text[1024];
    std::snprintf(text, sizeof text, "Read Remote Failed: fd=%d, start=%llu, size=%d, errno=%d.", fd,
                  static_cast<unsigned long long>(position), node->length, err);
    controller.logError(text);
    controller.logCause(Controller::STATE_FAILED, readCause(device, position, got, err));
    return false;
}

void ReadRemoteThread::failRun(const BlockRun& run, int failed, Buffer* next, BufferBatch* batch)
{
    Buffer* node = run.nodes[failed];
    node->ctrlcode = Buffer::CTRLCODE_FAIL;
    exitBuffer = node;
    batch->flush();
    writeQueue->appendHead(node);
    // The run's later blocks were not read (and a buffer taken after them
    // not looked at). They go behind the control buffer, which is at the
    // head already, so the write stage ends before it could take one; they
    // stay in writeQueue until the queues are destroyed.
    for (int k = failed + 1; k < run.count; ++k) writeQueue->appendTail(run.nodes[k]);
    if (next != nullptr) writeQueue->appendTail(next);
}
