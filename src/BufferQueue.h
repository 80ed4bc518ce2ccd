#ifndef TVX_BUFFERQUEUE_H
#define TVX_BUFFERQUEUE_H

#include <semaphore.h>

#include "Mutex.h"

class Buffer;

// A blocking queue of buffers: a circular doubly linked list through a
// sentinel, a non-recursive mutex guarding the links and a counting
// semaphore counting the buffers that removeHead may take.
//
// Any number of threads may append and remove at once. removeHead waits on
// the semaphore before it takes the mutex; appends link under the mutex and
// post after releasing it, so the count never exceeds the linked buffers.
// The queue owns the buffers linked into it and frees them when destroyed.
// It must not be destroyed while a thread waits in, or may still call, any
// of its operations.
class BufferQueue {
public:
    BufferQueue();
    ~BufferQueue();
    BufferQueue(const BufferQueue&) = delete;
    BufferQueue& operator=(const BufferQueue&) = delete;

    void appendTail(Buffer* node);
    // `node` becomes the next buffer removeHead returns.
    void appendHead(Buffer* node);
    // Waits (without time-out, and through signals) until a buffer is
    // linked; returns it linked to itself, never null.
    Buffer* removeHead();

    // Hand the queue's mutex to the caller (pause). While held, every other
    // thread's append and remove on this queue waits. The holder calls no
    // other operation of this queue, except appendHeadLocked, until it
    // unlocks from the same thread; it must not destroy the queue meanwhile.
    // The mutex is held across commands, which the lock analysis cannot
    // follow: these two are outside it.
    int lock() NO_THREAD_SAFETY_ANALYSIS;
    int unlock() NO_THREAD_SAFETY_ANALYSIS;
    // appendHead for the thread that holds lock(): links without taking the
    // mutex again (it is not recursive) and posts the semaphore.
    void appendHeadLocked(Buffer* node) NO_THREAD_SAFETY_ANALYSIS;

    // Hand-over in batches (BufferBatch). appendTailQuiet links `node` at the
    // tail like appendTail but does not post: removeHead takes it only after
    // post() has counted it, so a consumer asleep on an empty queue is woken
    // once for a batch rather than once per buffer. Every quiet append must
    // be followed by a post() for it; until then the count stays below the
    // linked buffers, never above.
    void appendTailQuiet(Buffer* node);
    void post(int count);
    // removeHead without waiting: the first buffer, or nullptr when none may
    // be taken at once (the count is 0, or another thread holds the mutex, as
    // a pause does). Counts nothing on nullptr.
    Buffer* tryRemoveHead();

private:
    sem_t sem;
    Mutex mutex;
    // The sentinel, Buffer(0, 512), never handed out. Its links and those of
    // every buffer in the queue are read and written with `mutex` held.
    Buffer* const head PT_GUARDED_BY(mutex);
};

#endif
