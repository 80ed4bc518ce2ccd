#include "BufferQueue.h"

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

// A control buffer: 1, a data buffer: 0 (for the count of controls).
int controlOf(const Buffer* node) { return node->ctrlcode != Buffer::CTRLCODE_DATA ? 1 : 0; }

}  // namespace

BufferQueue::BufferQueue()
    : count(0), waiting(0), controls(0), batchWaiting(0), batchWant(0), head(new Buffer(0, 512))
{
}

BufferQueue::~BufferQueue()
{
    Buffer* node = head->next;
    while (node != head) {
        Buffer* following = node->next;
        delete node;
        node = following;
    }
    delete head;
}

int BufferQueue::countLocked(int n, int added)
{
    count += n;
    controls += added;
    if (waiting == 0) return 0;
    // A batch remover sleeps on until its batch is there or the job ends;
    // a plain remover beside it (which the free queue never has) must not
    // miss its wake-up for that: every waiter then wakes and looks again.
    if (batchWaiting > 0 && count < batchWant && controls == 0) return batchWaiting < waiting ? waiting : 0;
    return waiting < n ? waiting : n;
}

// After the mutex is released: a woken remover then does not wait at once
// for the mutex its waker still holds. No wake-up is lost: a remover counts
// itself waiting and goes to sleep in one step with the mutex (CondVar::wait
// releases it only once the remover is asleep on `takeable`), so an append
// either comes before its look at the count or finds it waiting.
void BufferQueue::wake(int removers)
{
    if (removers == 1) {
        takeable.signal();
    } else if (removers > 1) {
        takeable.broadcast();
    }
}

void BufferQueue::appendTail(Buffer* node)
{
    int removers;
    {
        MutexLock hold(&mutex);
        link_after(head->prev, node);
        removers = countLocked(1, controlOf(node));
    }
    wake(removers);
}

void BufferQueue::appendHead(Buffer* node)
{
    int removers;
    {
        MutexLock hold(&mutex);
        link_after(head, node);
        removers = countLocked(1, controlOf(node));
    }
    wake(removers);
}

// The caller holds the mutex through lock(), so the links are already
// guarded. Waking while the mutex is held is harmless: a woken remover
// waits at the mutex, with the buffer counted, until the holder unlocks.
void BufferQueue::appendHeadLocked(Buffer* node)
{
    mutex.assertHeld();
    link_after(head, node);
    wake(countLocked(1, controlOf(node)));
}

void BufferQueue::appendTailBatch(Buffer* const* nodes, int n)
{
    if (n <= 0) return;
    int removers;
    {
        MutexLock hold(&mutex);
        int added = 0;
        for (int i = 0; i < n; ++i) {
            link_after(head->prev, nodes[i]);
            added += controlOf(nodes[i]);
        }
        removers = countLocked(n, added);
    }
    wake(removers);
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

Buffer* BufferQueue::takeFirstLocked()
{
    --count;
    Buffer* node = unlinkFirst(head);
    controls -= controlOf(node);
    return node;
}

Buffer* BufferQueue::tryRemoveHead()
{
    if (!mutex.tryLock()) return nullptr;
    Buffer* node = count > 0 ? takeFirstLocked() : nullptr;
    mutex.unlock();
    return node;
}

// A signal handler that runs while the remover sleeps can end the wait
// early, as can a wake-up meant for another remover that took the buffer
// first: the count is looked at again every time.
Buffer* BufferQueue::removeHead()
{
    MutexLock hold(&mutex);
    while (count == 0) {
        ++waiting;
        takeable.wait(&mutex);
        --waiting;
    }
    return takeFirstLocked();
}

// A buffer that may be taken at once is taken whatever `atLeast`: the batch
// is waited for only by a remover that would sleep anyway. The largest
// batch asked for stands while a batch remover sleeps. The loop ends with
// a buffer to take: `controls` counts buffers within `count`.
Buffer* BufferQueue::removeHeadBatch(int atLeast)
{
    MutexLock hold(&mutex);
    if (count == 0) {
        while (count < atLeast && controls == 0) {
            ++waiting;
            ++batchWaiting;
            if (atLeast > batchWant) batchWant = atLeast;
            takeable.wait(&mutex);
            --batchWaiting;
            --waiting;
        }
        if (batchWaiting == 0) batchWant = 0;
    }
    return takeFirstLocked();
}

int BufferQueue::lock() { return mutex.lock(); }

int BufferQueue::unlock() { return mutex.unlock(); }
