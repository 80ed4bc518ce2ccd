#include "ReadLocalThread.h"

#include <fcntl.h>
#include <sys/times.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Buffer.h"
#include "BufferBatch.h"
#include "BufferQueue.h"
#include "Controller.h"
#include "DeviceIo.h"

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

    // Blocks are handed over one by one: each is followed by a device read,
    // which may wait on the device, and no finished block waits with it.
    QWORD offset = 0;
    // The device is positioned once and read sequentially; a failed read
    // leaves the position undefined, so the block after a media error is
    // positioned again at its own place.
    bool positioned = false;
    while (offset < length) {
        Buffer* node = freeQueue->removeHead();
        if (node->ctrlcode != Buffer::CTRLCODE_DATA) {
            controller.log("Read Local Thread exit because of an non-data buffer!");
            exitBuffer = node;
            compareQueue->appendTail(node);
            break;
        }
        int size = node->size;
        if (offset + static_cast<QWORD>(size) > length) size = static_cast<int>(length - offset);

        int got = -1;
        int err = 0;
        QWORD position = start + offset;
        if (!positioned && lseek(fd, static_cast<off_t>(position), SEEK_SET) != static_cast<off_t>(position)) {
            err = errno;  // nothing is read anywhere else
        } else {
            positioned = true;
            // A read that merely ends early (the end of the device) sets no
            // error code: start from 0 so a stale one is never taken for it.
            errno = 0;
            got = readn(fd, node->start, size);
            err = errno;
        }

        if (got == size) {
            node->offset = offset;
            node->length = size;
            node->dirty = false;
        } else {
            char text[1024];
            std::snprintf(text, sizeof text, "Failed to read local disk: fd=%d, start=%llu, size=%d.", fd,
                          static_cast<unsigned long long>(offset), size);
            controller.logError(text);
            if (err == EIO) {
                // A media error on the destination: the block is copied from
                // the source without comparing.
                controller.logError("Media Error!");
                node->offset = offset;
                node->length = size;
                node->dirty = true;
                positioned = false;
            } else {
                std::snprintf(text, sizeof text, "Errno=%d.", err);
                controller.logError(text);
                controller.logCause(Controller::STATE_FAILED, readCause(device, position, got, err));
                node->ctrlcode = Buffer::CTRLCODE_FAIL;
                exitBuffer = node;
                compareQueue->appendTail(node);
                break;
            }
        }
        compareQueue->appendTail(node);
        offset += static_cast<QWORD>(size);
        updateProgress(this, offset, size);
    }
    ::close(fd);

    if (offset >= length) exitBuffer = sendCompleted(freeQueue, compareQueue);
}

void ReadLocalThread::dummyRead()
{
    BufferBatch batch(compareQueue);
    QWORD offset = 0;
    while (offset < length) {
        Buffer* node = batch.take(freeQueue);
        if (node->ctrlcode != Buffer::CTRLCODE_DATA) {
            exitBuffer = node;
            batch.flush();
            compareQueue->appendTail(node);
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
