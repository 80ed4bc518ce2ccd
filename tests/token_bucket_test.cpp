// The remote read stage's pace under a rate limit: the bucket's arithmetic
// on a clock the test moves (a reader that asks again as soon as it may,
// one that wakes late, one that pauses), and take() giving up its wait when
// the job is aborted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "TokenBucket.h"
#include "support/Harness.h"

namespace {

using Clock = TokenBucket::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const QWORD kBlock = 64 * 1024;
const QWORD kRate = 1 << 20;  // 16 blocks a second

// A reader that asks for the next block as soon as the one before is read
// and reads it as soon as the bucket lets it, from `from` until `until`;
// its reads take the times of `took` in turn. The start times of its reads.
std::vector<Clock::time_point> greedyReads(TokenBucket* bucket, Clock::time_point from, Clock::time_point until,
                                           const std::vector<Clock::duration>& took = {Clock::duration::zero()})
{
    std::vector<Clock::time_point> starts;
    for (Clock::time_point t = from; t < until;) {
        t += bucket->reserve(t, kBlock);
        starts.push_back(t);
        t += took[(starts.size() - 1) % took.size()];
    }
    return starts;
}

// The bytes of the reads that start in [from, from + length).
QWORD bytesIn(const std::vector<Clock::time_point>& starts, Clock::time_point from, Clock::duration length)
{
    QWORD bytes = 0;
    for (Clock::time_point s : starts)
        if (s >= from && s < from + length) bytes += kBlock;
    return bytes;
}

// Each whole second from `t0 + from` to `t0 + to` holds `rate` within one
// block.
void expectEachSecondHoldsTheRate(const std::vector<Clock::time_point>& starts, Clock::time_point t0, QWORD rate,
                                  int from, int to)
{
    for (int s = from; s < to; ++s) {
        SCOPED_TRACE(testing::Message() << "second " << s);
        const QWORD got = bytesIn(starts, t0 + seconds(s), seconds(1));
        EXPECT_LE(got, rate + kBlock);
        EXPECT_GE(got + kBlock, rate);
    }
}

}  // namespace

TEST(TokenBucketTest, ReadsFollowTheRateFromTheFirstOnWithNoBurstAtTheStart)
{
    TokenBucket bucket(kRate, nullptr);
    const Clock::time_point t0 = Clock::now();
    const auto starts = greedyReads(&bucket, t0, t0 + seconds(10));
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(starts[0], t0);                    // the first read goes at once
    EXPECT_EQ(starts[1], t0 + milliseconds(62) + std::chrono::microseconds(500));  // the next one block later
    EXPECT_LE(bytesIn(starts, t0, seconds(1)), kRate);  // 16 blocks exactly fill the rate
    for (int s = 1; s < 9; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(kRate, bytesIn(starts, t0 + seconds(s), seconds(1)));
    }
}

// A rate that is no whole number of blocks: the first second holds less
// than the rate plus one block, every later one the rate within a block.
TEST(TokenBucketTest, AnyRateHoldsWithinOneBlock)
{
    for (QWORD rate : {QWORD(1), QWORD(100000), QWORD(3 * kBlock + 1), QWORD(50) << 20}) {
        SCOPED_TRACE(rate);
        TokenBucket bucket(rate, nullptr);
        const Clock::time_point t0 = Clock::now();
        const auto starts = greedyReads(&bucket, t0, t0 + seconds(5));
        EXPECT_LT(bytesIn(starts, t0, seconds(1)), rate + kBlock);
        expectEachSecondHoldsTheRate(starts, t0, rate, 1, 4);
    }
}

// A read that ends late (it was slow, or the stage woke late) is caught up
// by the next, as long as it is less than a block's worth late: the rate
// holds over time. Here every fourth read takes 100 ms, 37.5 ms more than a
// block's worth.
TEST(TokenBucketTest, LateReadsAreCaughtUp)
{
    TokenBucket bucket(kRate, nullptr);
    const Clock::time_point t0 = Clock::now();
    const Clock::duration none = Clock::duration::zero();
    const auto starts = greedyReads(&bucket, t0, t0 + seconds(10), {none, none, none, milliseconds(100)});
    expectEachSecondHoldsTheRate(starts, t0, kRate, 1, 9);
}

// Time left unused (a pause, blocks found equal) buys one block at most.
TEST(TokenBucketTest, AnHourOfPauseBanksOneBlockAtMost)
{
    TokenBucket bucket(kRate, nullptr);
    const Clock::time_point t0 = Clock::now();
    auto starts = greedyReads(&bucket, t0, t0 + seconds(2));
    const Clock::time_point back = t0 + std::chrono::hours(1);
    starts = greedyReads(&bucket, back, back + seconds(3));
    ASSERT_GE(starts.size(), 3u);
    EXPECT_EQ(starts[0], back);
    EXPECT_EQ(starts[1], back);  // the one block kept
    EXPECT_EQ(starts[2], back + milliseconds(62) + std::chrono::microseconds(500));
    EXPECT_LE(bytesIn(starts, back, seconds(1)), kRate + kBlock);
}

// A read that may not wait (tryReserve: the remote read stage's test for a
// block that would join a run) goes only when its turn has come, and one
// refused counts nothing: at the start one block goes, after an hour's
// pause two (the one kept and its own), and the next read then waits
// exactly one block's worth, as if the refused ones had never asked.
TEST(TokenBucketTest, AReadThatMayNotWaitGoesOnlyAtItsTurn)
{
    const Clock::duration cost = milliseconds(62) + std::chrono::microseconds(500);
    const Clock::time_point t0 = Clock::now();
    struct Case {
        const char* name;
        Clock::duration idle;  // before the tries, after one read at t0
        int admitted;          // of three tries at that moment
    } cases[] = {
        {"at the start", Clock::duration::zero(), 1},
        {"a block's worth later", cost, 1},
        {"after an hour's pause", std::chrono::hours(1), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TokenBucket bucket(kRate, nullptr);
        if (c.idle != Clock::duration::zero()) {
            EXPECT_EQ(Clock::duration::zero(), bucket.reserve(t0, kBlock));
        }
        const Clock::time_point at = t0 + c.idle;
        int admitted = 0;
        for (int i = 0; i < 3; ++i) admitted += bucket.tryReserve(at, kBlock) ? 1 : 0;
        EXPECT_EQ(c.admitted, admitted);
        EXPECT_EQ(cost, bucket.reserve(at, kBlock)) << "a refused read was counted";
    }
    TokenBucket none(0, nullptr);
    EXPECT_TRUE(none.tryReserve(t0, QWORD(1) << 40));
    EXPECT_TRUE(none.tryReserve(t0, QWORD(1) << 40));
}

TEST(TokenBucketTest, NoLimitNeverWaitsAndNoRateOverflowsTheClock)
{
    TokenBucket none(0, nullptr);
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Clock::duration::zero(), none.reserve(t0, QWORD(1) << 40));

    // One byte a second and the largest read: a wait of a century at most,
    // never one that wraps into the past.
    TokenBucket slowest(1, nullptr);
    EXPECT_EQ(Clock::duration::zero(), slowest.reserve(t0, ~QWORD(0)));
    const Clock::duration wait = slowest.reserve(t0, ~QWORD(0));
    EXPECT_GT(wait, std::chrono::hours(24 * 365 * 99));
    EXPECT_LE(wait, std::chrono::hours(24 * 366 * 100));
}

// An abort must not wait on the bucket: a wait of weeks ends once the
// abort flag is set, and no later take() waits at all.
TEST(TokenBucketTest, AnAbortEndsALongWait)
{
    std::atomic<bool> aborted(false);
    TokenBucket bucket(1024, [&aborted] { return aborted.load(); });  // a block of 1 MiB costs 1024 s
    std::atomic<int> taken(0);
    auto reader = std::async(std::launch::async, [&] {
        for (int i = 0; i < 3; ++i) {
            bucket.take(1 << 20);
            ++taken;
        }
    });
    // The first take goes at once; the second waits.
    ASSERT_TRUE(tvxtest::pollUntil([&] { return taken.load() >= 1; }, seconds(30), milliseconds(1)));
    EXPECT_EQ(std::future_status::timeout, reader.wait_for(milliseconds(100)));
    EXPECT_EQ(1, taken.load());
    aborted = true;
    ASSERT_EQ(std::future_status::ready, reader.wait_for(seconds(30))) << "the wait did not end on the abort";
    EXPECT_EQ(3, taken.load());
}
