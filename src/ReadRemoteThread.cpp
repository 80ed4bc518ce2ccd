#include "ReadRemoteThread.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Buffer.h"
#include "BufferBatch.h"
#include "BufferQueue.h"
#include "Controller.h"
#include "DeviceIo.h"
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

    TokenBucket bucket(maxRate, &controller.abortPending);
    BufferBatch batch(writeQueue);
    for (;;) {
        Buffer* node = batch.take(readQueue);
        if (node->ctrlcode != Buffer::CTRLCODE_DATA) {
            controller.log("Read Remote Thread exit because of noo-data buffer!");
            exitBuffer = node;
            batch.flush();
            writeQueue->appendTail(node);
            ::close(fd);
            return nullptr;
        }
        if (node->dirty) {
            // A failed read sends its CTRLCODE_FAIL buffer to the head of
            // writeQueue, where it overtakes what waits there: the blocks
            // read before it are handed over first, so that they are
            // written as they would be one by one.
            batch.flush();
            // Under a rate limit, the wait for this read comes after the
            // hand-over: it never holds back the blocks read before it.
            bucket.take(static_cast<QWORD>(node->length));
            QWORD position = start + node->offset;
            // A read that ends early at the end of the device sets no error
            // code: start from 0 so a stale one is never reported.
            errno = 0;
            int got = preadn(fd, node->start, node->length, static_cast<off_t>(position));
            int err = errno;
            if (got != node->length) {
                char text[1024];
                std::snprintf(text, sizeof text, "Read Remote Failed: fd=%d, start=%llu, size=%d, errno=%d.", fd,
                              static_cast<unsigned long long>(position), node->length, err);
                controller.logError(text);
                controller.logCause(Controller::STATE_FAILED, readCause(device, position, got, err));
                node->ctrlcode = Buffer::CTRLCODE_FAIL;
                exitBuffer = node;
                batch.flush();
                writeQueue->appendHead(node);
                ::close(fd);
                return nullptr;
            }
            controller.readRemoteSize.fetch_add(static_cast<QWORD>(got), std::memory_order_relaxed);
        }
        batch.pass(node);
    }
}
