#include "ReadLocalThread.h"

#include <fcntl.h>
#include <sys/times.h>
#include <time.h>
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

namespace {

// The window of getCurrentSpeed and the clock below: process-wide, used only
// by the thread of the one local read stage that runs (jobs run one at a
// time, and release joins a job's threads before the next job can start).
double readLength = 0;
clock_t start_ticks = 0;
double speed = 0;
timespec lastTick = {0, 0};
clock_t lastTicks = 0;

// times(), the clock of Controller::startTicks, is a system call (about 1.4
// microseconds here) and moves only once per kernel tick, as the coarse
// monotonic clock does, which is read without one. It is asked again only
// when the coarse clock has moved since the last answer.
clock_t nowTicks()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    if (now.tv_sec != lastTick.tv_sec || now.tv_nsec != lastTick.tv_nsec) {
        tms t;
        lastTicks = times(&t);
        lastTick = now;
    }
    return lastTicks;
}

}  // namespace

ReadLocalThread::ReadLocalThread()
    : freeQueue(nullptr), compareQueue(nullptr), microscan(false), start(0), length(0)
{
}

ReadLocalThread::~ReadLocalThread() = default;

void* ReadLocalThread::start_routine()
{
    if (microscan) {
        reallyRead();
    } else {
        dummyRead();
    }
    return nullptr;
}

double ReadLocalThread::getCurrentSpeed(int bytes)
{
    clock_t end_ticks = nowTicks();
    readLength += bytes;
    long ticksPerSecond = sysconf(_SC_CLK_TCK);
    long elapsed = static_cast<long>(end_ticks - start_ticks);
    if (elapsed >= ticksPerSecond) {
        speed = readLength / 1024 / 1024 / static_cast<double>(elapsed) * static_cast<double>(ticksPerSecond);
        readLength = 0;
        start_ticks = end_ticks;
    }
    return speed;
}

// The progress figures after a block of `size` bytes has been passed on and
// `offset` bytes of the range are done.
static void updateProgress(ReadLocalThread* stage, QWORD offset, int size)
{
    controller.readLocalSize.store(offset, std::memory_order_relaxed);
    clock_t used = nowTicks() - controller.startTicks.load(std::memory_order_relaxed);
    if (used <= 0) used = 1;
    controller.usedTicks.store(used, std::memory_order_relaxed);
    double seconds = static_cast<double>(used) / static_cast<double>(sysconf(_SC_CLK_TCK));
    controller.averageSpeed.store(static_cast<double>(offset) / 1024 / 1024 / seconds, std::memory_order_relaxed);
    controller.currentSpeed.store(stage->getCurrentSpeed(size), std::memory_order_relaxed);
}

// The whole range has been passed on: the next buffer from freeQueue, whatever
// it carries (an abort that came after the last block included), becomes the
// CTRLCODE_COMPLETED buffer behind the last block.
static Buffer* sendCompleted(BufferQueue* freeQueue, BufferQueue* compareQueue)
{
    Buffer* node = freeQueue->removeHead();
    node->ctrlcode = Buffer::CTRLCODE_COMPLETED;
    compareQueue->appendTail(node);
    return node;
}

// The fields of a block read (or to be read) at `offset` of the range: its
// length is the buffer's size, or what is left of the range.
static void label(Buffer* node, QWORD offset, QWORD length)
{
    int size = node->size;
    if (offset + static_cast<QWORD>(size) > length) size = static_cast<int>(length - offset);
    node->offset = offset;
    node->length = size;
    node->dirty = false;
}

namespace {

// The destination's reads for the engine (BlockRun): a media error on a
// block lets it go on dirty, so that it is copied from the source; any
// other failure fails the job. Every block that goes on is passed to the
// batch and counted in the progress figures, in range order.
class DestinationReads final : public BlockRun::Mover {
public:
    DestinationReads(ReadLocalThread* stage, int descriptor, const std::string& device, BufferBatch* batch)
        : Mover(descriptor, stage->start, false), stage_(stage), device_(device), batch_(batch)
    {
    }

    bool failed(Buffer* node, QWORD position, int got, int err) override
    {
        char text[1024];
        std::snprintf(text, sizeof text, "Failed to read local disk: fd=%d, start=%llu, size=%d.", fd,
                      static_cast<unsigned long long>(node->offset), node->length);
        controller.logError(text);
        if (err == EIO) {
            // A media error on the destination: the block is copied from the
            // source without comparing.
            controller.logError("Media Error!");
            node->dirty = true;
            return true;
        }
        std::snprintf(text, sizeof text, "Errno=%d.", err);
        controller.logError(text);
        controller.logCause(Controller::STATE_FAILED, readCause(device_, position, got, err));
        return false;
    }

    // The block's length is read before it is passed: a full batch hands
    // it over at once.
    void pass(Buffer* node) override
    {
        const int size = node->length;
        batch_->pass(node);
        done += static_cast<QWORD>(size);
        updateProgress(stage_, done, size);
    }

    QWORD done = 0;  // the bytes of the range passed on

private:
    ReadLocalThread* const stage_;
    const std::string& device_;
    BufferBatch* const batch_;
};

}  // namespace

// Runs. The stage reads several adjacent blocks with one call when their
// buffers are already waiting in freeQueue: it waits for a run's first
// buffer only (BufferBatch::take) and takes the others with tryRemoveHead,
// which never waits. What cuts a run short:
//  - a buffer that cannot be taken at once (none is waiting, or a pause
//    holds freeQueue's lock): the run goes with the blocks it has;
//  - a control buffer: the run's blocks were taken before it came to the
//    head, so they are read and passed on first, as one by one they would
//    have been, and then the control buffer ends the stage;
//  - the range's end: no buffer is taken past it, so the buffer that
//    becomes CTRLCODE_COMPLETED is still taken afterwards, whatever it is;
//  - the limits of BlockRun: the buffer that does not fit starts the next
//    run.
// A run read whole is passed on block by block, in order, and then handed over
// before the next read (the next read may wait on the device, and no
// finished block waits with it). A run that is not read whole is read
// again block by block, so that a media error is found, logged and handled
// for its own block, and the range's end for the block that crosses it. A
// block that fails otherwise becomes the CTRLCODE_FAIL buffer behind the
// blocks before it; the run's later blocks (and a buffer taken after them)
// were never read: they follow it into compareQueue, where the compare
// stage, ended by it, leaves them until the queues are destroyed.
// The pages read are released behind the stage: the compare stage has the
// bytes in the buffers.
void ReadLocalThread::reallyRead()
{
    const std::string device = "destination disk " + filename;
    std::string cause;
    int fd = openDevice(filename, O_RDONLY, device, &cause);
    if (fd < 0) {
        // The older line names the destination this stage reads its "source".
        controller.logError("Failed to open source disk!");
        controller.logCause(Controller::STATE_FAILED, cause);
        exitBuffer = makeFailBuffer(freeQueue, nullptr);
        compareQueue->appendTail(exitBuffer);
        return;
    }

    // The range is read front to back: the system may read ahead further.
    posix_fadvise(fd, static_cast<off_t>(start), static_cast<off_t>(length), POSIX_FADV_SEQUENTIAL);

    BufferBatch batch(compareQueue);
    ReadBehind behind(fd);
    DestinationReads reads(this, fd, device, &batch);
    while (reads.done < length) {
        Buffer* node = batch.take(freeQueue, wakeFor);
        if (node->ctrlcode != Buffer::CTRLCODE_DATA) {
            controller.log("Read Local Thread exit because of an non-data buffer!");
            exitBuffer = batch.handOver(node);
            break;
        }
        BlockRun run;
        label(node, reads.done, length);
        run.add(node);
        for (QWORD end = reads.done + static_cast<QWORD>(node->length); end < length;) {
            Buffer* next = freeQueue->tryRemoveHead();
            if (next == nullptr) break;
            if (next->ctrlcode == Buffer::CTRLCODE_DATA) label(next, end, length);
            if (next->ctrlcode != Buffer::CTRLCODE_DATA || !run.fits(next)) {
                batch.keep(next);
                break;
            }
            run.add(next);
            end += static_cast<QWORD>(next->length);
        }
        const int failed = run.move(reads);
        if (failed >= 0) {
            exitBuffer = run.handOnFailure(failed, &batch, compareQueue, BlockRun::TAIL);
            break;
        }
        batch.flush();
        behind.read(start + run.offset(), run.bytes);
    }
    behind.finish();
    ::close(fd);

    if (reads.done >= length) exitBuffer = sendCompleted(freeQueue, compareQueue);
}

void ReadLocalThread::dummyRead()
{
    BufferBatch batch(compareQueue);
    QWORD offset = 0;
    while (offset < length) {
        Buffer* node = batch.take(freeQueue, wakeFor);
        if (node->ctrlcode != Buffer::CTRLCODE_DATA) {
            exitBuffer = batch.handOver(node);
            break;
        }
        int size = node->size;
        if (offset + static_cast<QWORD>(size) > length) size = static_cast<int>(length - offset);
        node->offset = offset;
        node->length = size;
        node->dirty = true;
        batch.pass(node);
        offset += static_cast<QWORD>(size);
        updateProgress(this, offset, size);
    }
    batch.flush();
    if (offset >= length) exitBuffer = sendCompleted(freeQueue, compareQueue);
}
