#include "BufferQueue.h"

#include <cerrno>

#include "Buffer.h"

namespace {

// Links `node` (linked to itself) between `before` and before->next.
void link_after(Buffer* before, Buffer* node)
{
    node->prev = before;
    node->next = before->next;
    before->next->prev = node;
    before->next = node;
}

}  // namespace

// sem_init (process-private, count 0) and pthread_mutex_init with default
// attributes cannot fail on Linux with these arguments.
BufferQueue::BufferQueue() : head(new Buffer(0, 512)) { sem_init(&sem, 0, 0); }

BufferQueue::~BufferQueue()
{
    Buffer* node = head->next;
    while (node != head) {
        Buffer* following = node->next;
        delete node;
        node = following;
    }
    delete head;
    sem_destroy(&sem);
}

// The appends link under the mutex and post only after releasing it: the
// count never exceeds the linked buffers, and a woken removeHead does not
// run straight into the mutex the poster still holds.
void BufferQueue::appendTail(Buffer* node)
{
    {
        MutexLock hold(&mutex);
        link_after(head->prev, node);
    }
    sem_post(&sem);
}

void BufferQueue::appendHead(Buffer* node)
{
    {
        MutexLock hold(&mutex);
        link_after(head, node);
    }
    sem_post(&sem);
}

// The caller holds the mutex through lock(), so the links are already
// guarded. Posting while the mutex is held is harmless: a remover woken by
// it waits at the mutex, keeping its count, until the holder unlocks.
void BufferQueue::appendHeadLocked(Buffer* node)
{
    mutex.assertHeld();
    link_after(head, node);
    sem_post(&sem);
}

void BufferQueue::appendTailQuiet(Buffer* node)
{
    MutexLock hold(&mutex);
    link_after(head->prev, node);
}

void BufferQueue::post(int count)
{
    for (int i = 0; i < count; ++i) sem_post(&sem);
}

namespace {

// Unlinks the first buffer after the sentinel; the caller holds the mutex and
// a count.
Buffer* unlinkFirst(Buffer* head)
{
    Buffer* node = head->next;
    head->next = node->next;
    node->next->prev = head;
    node->prev = node;
    node->next = node;
    return node;
}

}  // namespace

Buffer* BufferQueue::tryRemoveHead()
{
    if (sem_trywait(&sem) != 0) return nullptr;
    if (!mutex.tryLock()) {
        // The count goes back: the caller waits in removeHead instead.
        sem_post(&sem);
        return nullptr;
    }
    Buffer* node = unlinkFirst(head);
    mutex.unlock();
    return node;
}

Buffer* BufferQueue::removeHead()
{
    // A signal handler interrupts sem_wait with EINTR whatever its
    // SA_RESTART flag; only a successful wait owns a count, and every count
    // stands for a linked buffer. No other failure is possible on a
    // semaphore that lives as long as the queue.
    while (sem_wait(&sem) != 0 && errno == EINTR) {
    }
    MutexLock hold(&mutex);
    return unlinkFirst(head);
}

int BufferQueue::lock() { return mutex.lock(); }

int BufferQueue::unlock() { return mutex.unlock(); }
