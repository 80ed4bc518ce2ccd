#ifndef TVX_TOKENBUCKET_H
#define TVX_TOKENBUCKET_H

#include <chrono>
#include <functional>

#include "Types.h"

// The pace of the remote read stage under a rate limit (set --max-rate): at
// most `rate` bytes a second read from the source, at an even pace.
//
// A token bucket kept as a time: `next` is when the reads taken so far are
// paid for at the rate. A read may start once that time has come; each read
// moves it on by its own cost (bytes / rate). The bucket holds at most one
// read's worth:
//  - the first read of a job goes at once and the later ones follow at the
//    rate: read k starts no earlier than the costs of reads 0 to k - 1 after
//    the first, so the first T seconds from the first read hold at most
//    rate x T plus one read, and any later stretch of T seconds at most one
//    read more (the one kept, below);
//  - time left unused (a pause of the job, blocks found equal, a device
//    slower than the rate) is kept only up to the cost of the next read, so
//    the stage never runs more than one read ahead of the rate: a job paused
//    for an hour goes on at the rate, with one read at most as its burst;
//  - a read that starts late (the stage woke late, the read before it was
//    slow) is caught up within that read's worth, so the rate holds over
//    time instead of losing each late start.
//
// A job that is ending must not wait on the bucket: once `stop()` is true
// (the remote read stage's: an abort is pending, or the write stage has
// set the job's final state, as a failed write does), take() returns at
// once, and a wait in progress ends within kStopSlice. The blocks already
// on their way ahead of the abort or the failure are then read at the
// device's speed, as in a job without a limit, so the end takes effect
// after them as it always does, and release does not wait out the rate.
// What stop() reads is written by other threads and only read here:
// relaxed loads will do, since it decides no more than whether to wait,
// and kStopSlice bounds how late a wait sees it.
//
// One stage thread's own; take() may sleep.
class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    // How long a wait may go on before take() looks at `stop` again.
    static constexpr std::chrono::milliseconds kStopSlice{20};

    // `bytesPerSecond` 0: no limit (take() never waits). `stop` may be
    // empty (never).
    TokenBucket(QWORD bytesPerSecond, std::function<bool()> stop);

    // Called before each read of `bytes` from the source: waits until they
    // may be read and counts them as read.
    void take(QWORD bytes);
    // take() for a read that is not to wait: counts it and returns true
    // when its turn has come (or there is no limit, or the job is ending),
    // otherwise returns false and counts nothing. The remote read stage
    // gathers into a run only blocks whose turn has come.
    bool tryTake(QWORD bytes);

    // take()'s arithmetic on a given clock: counts a read of `bytes` asked
    // for at `now` and returns how long it must wait first (zero: it may go
    // at once). No limit: always zero.
    Clock::duration reserve(Clock::time_point now, QWORD bytes);
    // tryTake()'s arithmetic on a given clock: reserve() when that would
    // not wait, else false and nothing counted.
    bool tryReserve(Clock::time_point now, QWORD bytes);

private:
    QWORD rate_;
    std::function<bool()> stop_;
    bool started_;
    Clock::time_point next_;
};

#endif
