#include "TokenBucket.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace {

// A read's cost at `rate` bytes a second, in the clock's units, held below
// a century so that the time arithmetic cannot overflow at any rate.
TokenBucket::Clock::duration costOf(QWORD bytes, QWORD rate)
{
    using Duration = TokenBucket::Clock::duration;
    const unsigned __int128 perSecond = Duration::period::den / Duration::period::num;
    const unsigned __int128 limit = perSecond * 3600 * 24 * 365 * 100;
    const unsigned __int128 ticks = static_cast<unsigned __int128>(bytes) * perSecond / rate;
    return Duration(static_cast<Duration::rep>(std::min(ticks, limit)));
}

}  // namespace

constexpr std::chrono::milliseconds TokenBucket::kStopSlice;

TokenBucket::TokenBucket(QWORD bytesPerSecond, std::function<bool()> stop)
    : rate_(bytesPerSecond), stop_(std::move(stop)), started_(false)
{
}

TokenBucket::Clock::duration TokenBucket::reserve(Clock::time_point now, QWORD bytes)
{
    if (rate_ == 0) return Clock::duration::zero();
    const Clock::duration cost = costOf(bytes, rate_);
    if (!started_) {
        next_ = now;
        started_ = true;
    }
    // Unused time is kept up to this read's cost: one read ahead at most.
    if (next_ < now - cost) next_ = now - cost;
    const Clock::duration wait = std::max(next_ - now, Clock::duration::zero());
    next_ += cost;
    return wait;
}

bool TokenBucket::tryReserve(Clock::time_point now, QWORD bytes)
{
    if (rate_ == 0) return true;
    // The start and the kept time, as reserve() sets them, decide whether
    // the read would wait; a read that would is not counted.
    const Clock::duration cost = costOf(bytes, rate_);
    const Clock::time_point due = !started_ ? now : std::max(next_, now - cost);
    if (due > now) return false;
    reserve(now, bytes);
    return true;
}

bool TokenBucket::tryTake(QWORD bytes)
{
    if (rate_ == 0 || (stop_ && stop_())) return true;
    return tryReserve(Clock::now(), bytes);
}

void TokenBucket::take(QWORD bytes)
{
    if (rate_ == 0 || (stop_ && stop_())) return;
    const Clock::time_point now = Clock::now();
    const Clock::time_point until = now + reserve(now, bytes);
    for (Clock::time_point t = now; t < until; t = Clock::now()) {
        if (stop_ && stop_()) return;
        std::this_thread::sleep_until(std::min(until, t + kStopSlice));
    }
}
