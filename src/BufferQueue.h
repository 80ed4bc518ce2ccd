#ifndef TVX_BUFFERQUEUE_H
#define TVX_BUFFERQUEUE_H

#include "Mutex.h"

class Buffer;

// A blocking queue of buffers: a circular doubly linked list through a
// sentinel, a non-recursive mutex guarding the links and the count of
// buffers that removeHead may take, and a condition variable on which
// removers wait for that count.
//
// Any number of threads may append and remove at once. An append links and
// counts under the mutex and wakes a waiting remover after releasing it, so
// a woken remover does not run straight into a mutex the appender still
// holds; a hand-over to a remover that is not waiting costs no system call,
// and a batch appended by appendTailBatch wakes it once. The count never
// exceeds the linked buffers.
// The queue owns the buffers linked into it and frees them when destroyed.
// It must not be destroyed while a thread waits in, or may still call, any
// of its operations.
//
// The job's free queue carries a promise about the order of what comes into
// it (Controller::freeQueue).
class BufferQueue {
public:
    BufferQueue();
    ~BufferQueue();
    BufferQueue(const BufferQueue&) = delete;
    BufferQueue& operator=(const BufferQueue&) = delete;

    void appendTail(Buffer* node);
    // `node` becomes the next buffer removeHead returns.
    void appendHead(Buffer* node);
    // Waits (without time-out, and through signals) until a buffer may be
    // taken; returns it linked to itself, never null.
    Buffer* removeHead();

    // Hand the queue's mutex to the caller (pause). While held, every other
    // thread's append and remove on this queue waits. The holder calls no
    // other operation of this queue, except appendHeadLocked, until it
    // unlocks from the same thread; it must not destroy the queue meanwhile.
    // The mutex is held across commands, which the lock analysis cannot
    // follow: these two are outside it.
    int lock() NO_THREAD_SAFETY_ANALYSIS;
    int unlock() NO_THREAD_SAFETY_ANALYSIS;
    // appendHead for the thread that holds lock(): links and counts without
    // taking the mutex again (it is not recursive).
    void appendHeadLocked(Buffer* node) NO_THREAD_SAFETY_ANALYSIS;

    // Hand-over in batches (BufferBatch): appendTail of `n` buffers, in
    // their order, under one hold of the mutex and with one wake-up, so that
    // a consumer asleep on an empty queue is woken once for the batch.
    void appendTailBatch(Buffer* const* nodes, int n);
    // removeHead for a remover that need not wake for every buffer: when
    // none may be taken at once, it waits until `atLeast` may be, or until a
    // control buffer is linked (the job is ending: the data buffers still
    // out may never come back), and is not woken before. `atLeast` 1 is
    // removeHead. The remover must know that every data buffer it waits for
    // comes back in the end or a control buffer comes (the free queue under
    // a rate limit: Controller::freeQueue).
    Buffer* removeHeadBatch(int atLeast);
    // removeHead without waiting: the first buffer, or nullptr when none may
    // be taken at once (the count is 0, or another thread holds the mutex, as
    // a pause does, or an append at that moment).
    Buffer* tryRemoveHead();

private:
    // Counts `n` more buffers as takeable, `controls` of them control
    // buffers: the number of waiting removers that wake() must then wake
    // (after the mutex is released).
    int countLocked(int n, int controls) REQUIRES(mutex);
    // The first buffer, unlinked and uncounted; the caller holds the mutex
    // and a count.
    Buffer* takeFirstLocked() REQUIRES(mutex);
    void wake(int removers);

    Mutex mutex;
    CondVar takeable;               // signalled when `count` grows while removers wait
    int count GUARDED_BY(mutex);    // buffers removeHead may take
    int waiting GUARDED_BY(mutex);  // removers asleep on `takeable`
    int controls GUARDED_BY(mutex);  // control buffers among the `count`
    // Removers among `waiting` asleep in removeHeadBatch, and the largest
    // batch one of them waits for.
    int batchWaiting GUARDED_BY(mutex);
    int batchWant GUARDED_BY(mutex);
    // The sentinel, Buffer(0, 512), never handed out. Its links and those of
    // every buffer in the queue are read and written with `mutex` held.
    Buffer* const head PT_GUARDED_BY(mutex);
};

#endif
