#include "RateLimiter.h"

#include <algorithm>

namespace {

const double kMinBurst = 64 * 1024;
const double kBurstSeconds = 0.1;
const int kMinSleepMs = 2;
const int kMaxSleepMs = 200;
// How long a running job is left alone before its speed is known.
const int kFirstSliceMs = 5;

int clampMs(double ms) { return static_cast<int>(std::min<double>(std::max<double>(ms, kMinSleepMs), kMaxSleepMs)); }

}  // namespace

RateLimiter::RateLimiter(uint64_t bytesPerSecond, Clock::time_point start)
    : rate_(static_cast<double>(bytesPerSecond)),
      burst_(std::max(kMinBurst, static_cast<double>(bytesPerSecond) * kBurstSeconds)),
      tokens_(burst_),
      last_(start)
{
}

RateLimiter::Action RateLimiter::step(Clock::time_point now, uint64_t bytes, bool held, int* sleepMs)
{
    double dt = std::chrono::duration<double>(now - last_).count();
    if (dt < 0) dt = 0;
    double spent = bytes >= lastBytes_ ? static_cast<double>(bytes - lastBytes_) : 0;
    if (lastRunning_ && !held && dt >= 0.001) speed_ = spent / dt;
    tokens_ = std::min(burst_, tokens_ + rate_ * dt) - spent;
    last_ = now;
    lastBytes_ = bytes;

    Action action = NONE;
    bool running = !held;
    if (!held && tokens_ <= 0) {
        action = PAUSE;
        running = false;
    } else if (held && tokens_ >= burst_ * 0.99) {
        action = RESUME;
        running = true;
    }
    lastRunning_ = running;
    if (running) {
        // Look again about when the bucket will be empty at the job's speed.
        *sleepMs = speed_ > 0 ? clampMs(std::max(tokens_, 0.0) / speed_ * 1000) : kFirstSliceMs;
    } else {
        // Look again when the bucket is full.
        *sleepMs = clampMs((burst_ - tokens_) / rate_ * 1000);
    }
    return action;
}
