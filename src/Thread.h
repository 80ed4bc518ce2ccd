#ifndef TVX_THREAD_H
#define TVX_THREAD_H

#include <pthread.h>

#include <chrono>
#include <condition_variable>

#include "Mutex.h"

class Buffer;
class BufferQueue;

// Base of the four pipeline stages: runs start_routine() on its own POSIX
// thread.
//
// The command thread builds the object, fills in the stage's fields, calls
// create() once, and later destroys it; between create() and join() it does
// not touch the stage's fields. The thread is kept joinable so that the owner
// can know the body has returned before it frees the queues and buffers the
// body used: join() waits, with a bound, for start_routine() to return and
// then reaps the thread.
class Thread {
public:
    Thread();
    // Neither stops nor waits for the thread. The owner must have had join()
    // return true before it destroys an object whose thread was started: the
    // body, and the trampoline after it, use the object until then. If that
    // contract is broken the destructor detaches the thread (it never blocks),
    // so the thread's resources are not leaked, but the body may still be
    // running on a dead object.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // The stage's body; returns nullptr.
    virtual void* start_routine() = 0;

    // Starts the thread (default attributes, kept joinable). Returns
    // pthread_create's error code, 0 on success; on failure nothing runs and
    // tid stays 0. At most once per object.
    int create();

    // Waits up to `bound` for start_routine() to return. True when it has
    // returned (the thread is then reaped, and the object may be destroyed at
    // once) or the thread was never started; false when the body still runs
    // after `bound`, and the object must then be kept. Called only by the
    // owner, never from the body; may be called again after false.
    bool join(std::chrono::milliseconds bound);

    pthread_t tid;       // 0 until create() succeeds; the owner's, not the body's
    Buffer* exitBuffer;  // the control buffer the stage ended with

protected:
    // The CTRLCODE_FAIL buffer of a stage that holds no block (its device did
    // not open): a new Buffer(1024, 512) carrying `text` (may be null). When
    // not even that can be allocated, the next buffer of the stage's `input`
    // serves instead: a block is relabelled CTRLCODE_FAIL, and a control
    // buffer is returned as it is (it ends the job already). Either way the
    // caller gets a control buffer that ends the job.
    static Buffer* makeFailBuffer(BufferQueue* input, const char* text);

private:
    static void* routine(void* param);

    Mutex doneMutex;
    std::condition_variable_any doneCond;
    bool finished GUARDED_BY(doneMutex);  // set when start_routine() returned
    bool joinable;  // owner only: created and not yet reaped
};

#endif
