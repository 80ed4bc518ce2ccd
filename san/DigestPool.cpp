#include "DigestPool.h"

namespace storageemu {

DigestPool::DigestPool(unsigned threads) : threads_(threads > 0 ? threads : 1), stopping_(false)
{
    for (unsigned i = 1; i < threads_; ++i) helpers_.emplace_back([this] { help(); });
}

DigestPool::~DigestPool()
{
    {
        MutexLock lock(&mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : helpers_) t.join();
}

bool DigestPool::take(Call** call, unsigned* k)
{
    if (open_.empty()) return false;
    Call* c = open_.front();
    *call = c;
    *k = c->next++;
    if (c->next == c->parts) open_.pop_front();
    return true;
}

// The caller takes its own call's parts only (those of an older call may be
// taken by the helpers): once none of them is left to take, it waits for the
// parts the helpers took. A helper that finishes a call's last part wakes the
// callers; the call, on its caller's stack, is not touched after `done` has
// reached `parts` under the mutex, since its caller may return at once.
void DigestPool::run(unsigned parts, const std::function<void(unsigned)>& part)
{
    if (parts == 0) return;
    if (helpers_.empty() || parts == 1) {
        for (unsigned k = 0; k < parts; ++k) part(k);
        return;
    }
    Call call{&part, parts, 0, 0};
    mutex_.lock();
    open_.push_back(&call);
    work_.notify_all();
    while (call.next < call.parts) {
        const unsigned k = call.next++;
        if (call.next == call.parts) {
            // Its last part: the call leaves the open ones, wherever it is
            // among them (older calls may still be ahead of it).
            for (auto it = open_.begin(); it != open_.end(); ++it) {
                if (*it == &call) {
                    open_.erase(it);
                    break;
                }
            }
        }
        mutex_.unlock();
        part(k);
        mutex_.lock();
        ++call.done;
    }
    while (call.done < call.parts) done_.wait(mutex_);
    mutex_.unlock();
}

void DigestPool::help()
{
    mutex_.lock();
    for (;;) {
        Call* call = nullptr;
        unsigned k = 0;
        while (!stopping_ && !take(&call, &k)) work_.wait(mutex_);
        if (stopping_) break;
        const std::function<void(unsigned)>* part = call->part;
        mutex_.unlock();
        (*part)(k);
        mutex_.lock();
        if (++call->done == call->parts) done_.notify_all();
    }
    mutex_.unlock();
}

}  // namespace storageemu
