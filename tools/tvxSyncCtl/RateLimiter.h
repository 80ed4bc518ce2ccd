#ifndef TVXSYNCCTL_RATELIMITER_H
#define TVXSYNCCTL_RATELIMITER_H

#include <chrono>
#include <cstdint>

// Decides when `sync --max-rate` pauses and resumes a job so that the bytes
// read from the source (the status's ReadRemoteSize) grow no faster than
// the rate. The service has no rate of its own: the client watches the
// counter and holds the job with pause, which stops the local read stage at
// its next block (blocks already on their way still arrive and count).
//
// A token bucket: the job earns `rate` bytes per second, keeps at most a
// burst of a tenth of a second of them (at least 64 KiB), and spends what
// it reads. Out of tokens, it is paused; with a full bucket again, resumed.
// A job that is slower than the rate anyway never earns more than the burst,
// so a slow stretch does not buy a long burst later. Over any stretch of T
// seconds the job reads at most rate x T + burst, plus what it read between
// running out of tokens and the pause (the time until the caller looked
// again, at the job's own speed) and what was on its way at the pause; the
// debt is paid by a longer hold afterwards. The caller looks again after the
// time step() asks for, which is short while the job runs (the bucket drains
// at the job's own speed; 5 ms before that speed is known) and longer while
// it waits for tokens.
//
// Plain value; the main thread's.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    enum Action { NONE, PAUSE, RESUME };

    RateLimiter(uint64_t bytesPerSecond, Clock::time_point start);

    // `bytes`: the source bytes read so far; `held`: the limiter's own pause
    // holds the job now. Returns what to do and sets *sleepMs to when to
    // look again (2 to 200 ms).
    Action step(Clock::time_point now, uint64_t bytes, bool held, int* sleepMs);

private:
    double rate_;       // bytes per second
    double burst_;      // bucket size, bytes
    double tokens_;     // may go below 0: bytes read beyond the budget
    Clock::time_point last_;
    uint64_t lastBytes_ = 0;
    bool lastRunning_ = false;  // the job ran unheld since the last step
    double speed_ = 0;          // the job's unheld speed, bytes per second; 0 unknown
};

#endif
