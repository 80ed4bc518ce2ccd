#ifndef TVX_DIGESTPOOL_H
#define TVX_DIGESTPOOL_H

// The threads on which a storage server digests the parts of a window at
// once (digestWindow). A real storage server digests on processors of its
// own; an emulated one that digested each window on its connection's one
// thread would be slower than the host it serves, and every figure taken
// against it would measure it instead of the host.
//
// run() cuts one piece of work into parts and returns when every part has
// been done: the caller's thread does parts itself, and the pool's helpers
// take the others. Any number of threads may call run() at once; each
// call's parts are taken in order, the oldest call's first, and a caller
// never waits for a part that nobody has taken (it takes it itself), so a
// call ends even while every helper works for other calls.

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "Mutex.h"

namespace storageemu {

class DigestPool {
public:
    // `threads` in all, the callers' included: threads - 1 helpers. 1 (or
    // 0) makes no helper, and run() does every part on its caller's thread.
    explicit DigestPool(unsigned threads);
    // Ends the helpers, once no run() is under way.
    ~DigestPool();
    DigestPool(const DigestPool&) = delete;
    DigestPool& operator=(const DigestPool&) = delete;

    // How many parts a piece of work is best cut into: the threads.
    unsigned threads() const { return threads_; }

    // Calls part(k) for every k below `parts`, on this thread and the
    // helpers, and returns when every call has returned.
    void run(unsigned parts, const std::function<void(unsigned)>& part) EXCLUDES(mutex_);

private:
    // One run() under way: its parts, the next one to take and how many
    // have been done. Lives on the caller's stack until `done` == `parts`.
    struct Call {
        const std::function<void(unsigned)>* part;
        unsigned parts;
        unsigned next;
        unsigned done;
    };

    void help() EXCLUDES(mutex_);
    // Takes the next part of the oldest call with parts left: true with
    // *call and *k set. The call leaves `open_` with its last part.
    bool take(Call** call, unsigned* k) REQUIRES(mutex_);

    const unsigned threads_;
    Mutex mutex_;
    std::condition_variable_any work_;  // a call came into open_, or stopping_
    std::condition_variable_any done_;  // a helper finished a call's last part
    std::deque<Call*> open_ GUARDED_BY(mutex_);  // calls with parts not yet taken
    bool stopping_ GUARDED_BY(mutex_);
    std::vector<std::thread> helpers_;
};

}  // namespace storageemu

#endif
