#include "Thread.h"

#include <cstring>

#include "Buffer.h"
#include "BufferQueue.h"

Thread::Thread() : tid(0), exitBuffer(nullptr), finished(false), joinable(false) {}

// A started, unjoined thread here breaks the owner's contract: the body may
// still run on an object that is going away. Waiting for it could block for
// ever, so the destructor only detaches, which at least returns the thread's
// resources to the system when it ends.
Thread::~Thread()
{
    if (joinable) {
        pthread_detach(tid);
    }
}

int Thread::create()
{
    // tid is the owner's: it is written only here, after the thread exists,
    // and only on success, so a failed start leaves it 0.
    pthread_t started;
    const int rc = pthread_create(&started, nullptr, routine, this);
    if (rc != 0) {
        return rc;
    }
    tid = started;
    joinable = true;
    return 0;
}

// After setting `finished` the thread touches the object only inside the
// critical section: it notifies under doneMutex and returns once the lock is
// released. The owner, on seeing `finished`, still calls pthread_join before
// it lets the object go, so even the release of doneMutex has completed when
// join() returns true.
void* Thread::routine(void* param)
{
    Thread* self = static_cast<Thread*>(param);
    void* result = self->start_routine();
    MutexLock guard(&self->doneMutex);
    self->finished = true;
    self->doneCond.notify_all();
    return result;
}

bool Thread::join(std::chrono::milliseconds bound)
{
    if (!joinable) {
        return true;
    }
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        MutexLock lock(&doneMutex);
        while (!finished) {
            if (doneCond.wait_until(doneMutex, deadline) == std::cv_status::timeout && !finished) return false;
        }
    }
    // start_routine() has returned; the thread only has to leave routine.
    pthread_join(tid, nullptr);
    joinable = false;
    return true;
}

Buffer* Thread::makeFailBuffer(BufferQueue* input, const char* text)
{
    Buffer* node = Buffer::newControl(Buffer::CTRLCODE_FAIL);
    if (node == nullptr) {
        node = input->removeHead();
        if (node->ctrlcode == Buffer::CTRLCODE_DATA) node->ctrlcode = Buffer::CTRLCODE_FAIL;
        return node;
    }
    if (text != nullptr) std::strcpy(reinterpret_cast<char*>(node->start), text);
    return node;
}
