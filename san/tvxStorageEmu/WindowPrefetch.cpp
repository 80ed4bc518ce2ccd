/*
 * Callers append ranges to a mutex-guarded queue, and one thread takes them in order, either
 * reading each through sendfile into /dev/null or dropping its cached pages. The mutex is released
 * while a call runs, so ask() does not wait for the disk; busy_ covers that gap for drain().
 * Destruction sets a flag, lets the thread empty the queue, then joins it.
 */
#include "WindowPrefetch.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace storageemu {

WindowPrefetch::WindowPrefetch()
    : null_(::open("/dev/null", O_WRONLY | O_CLOEXEC)), busy_(false), stopping_(false)
{
    // Started in the body, once the members loop() uses have been constructed.
    thread_ = std::thread([this] { loop(); });
}

WindowPrefetch::~WindowPrefetch()
{
    {
        MutexLock lock(&mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // Closed only after the join, since the thread may still be sending to it.
    if (null_ >= 0) ::close(null_);
}

void WindowPrefetch::ask(int fd, QWORD offset, QWORD len, Advice advice)
{
    if (len == 0) return;
    {
        MutexLock lock(&mutex_);
        if (advice == Advice::Read && pending_.size() >= kMaxPending) return;
        pending_.push_back(Call{fd, offset, len, advice});
    }
    wake_.notify_one();
}

void WindowPrefetch::drain()
{
    MutexLock lock(&mutex_);
    while (busy_ || !pending_.empty()) drained_.wait(mutex_);
}

void WindowPrefetch::make(const Call& call) const
{
    if (call.advice == Advice::Release) {
        posix_fadvise(call.fd, static_cast<off_t>(call.offset), static_cast<off_t>(call.len), POSIX_FADV_DONTNEED);
        return;
    }
    if (null_ < 0) return;
    off_t at = static_cast<off_t>(call.offset);
    QWORD left = call.len;
    while (left > 0) {
        // At most what sendfile moves in one call; 0 at the end of the disk.
        ssize_t n = ::sendfile(null_, call.fd, &at, static_cast<size_t>(std::min<QWORD>(left, 0x7ffff000)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        // sendfile has already advanced `at` by n, so only the remainder is adjusted here.
        left -= static_cast<QWORD>(n);
    }
}

void WindowPrefetch::loop()
{
    mutex_.lock();
    for (;;) {
        while (!stopping_ && pending_.empty()) wake_.wait(mutex_);
        if (pending_.empty()) break;  // stopping, and nothing left to do
        const Call call = pending_.front();
        pending_.pop_front();
        // Set before the mutex is released: pending_ may now be empty while this call still uses
        // its descriptor, and drain() must not return yet.
        busy_ = true;
        mutex_.unlock();
        make(call);
        mutex_.lock();
        busy_ = false;
        if (pending_.empty()) drained_.notify_all();
    }
    mutex_.unlock();
}

}  // namespace storageemu
