// BufferQueue: order of head and tail appends, blocking takes woken by
// another thread, the lock that pauses a queue, the append under that lock,
// signals during a take, ownership of the linked buffers, and a
// many-producer run that must lose and duplicate nothing.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Buffer.h"
#include "BufferQueue.h"
#include "support/Harness.h"

using namespace std::chrono_literals;
using tvxtest::pollUntil;

namespace {

// Runs `fn` on its own thread; wait() bounds how long the test waits for it.
// A call that never returns (a broken queue) is detached rather than joined,
// so the test fails instead of hanging; the state it writes is shared, so a
// late return still writes to live memory.
class Async {
public:
    explicit Async(std::function<Buffer*()> fn) : state_(std::make_shared<State>())
    {
        thread_ = std::thread([st = state_, fn = std::move(fn)] {
            Buffer* result = fn();
            std::lock_guard<std::mutex> guard(st->mutex);
            st->result = result;
            st->done = true;
            st->cond.notify_all();
        });
    }
    ~Async()
    {
        if (wait(10s)) {
            thread_.join();
        } else {
            ADD_FAILURE() << "a queue operation never returned";
            thread_.detach();
        }
    }
    Async(const Async&) = delete;
    Async& operator=(const Async&) = delete;

    // True when fn has returned within `bound`.
    bool wait(std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->cond.wait_for(lock, bound, [this] { return state_->done; });
    }
    // fn's result once wait() returned true.
    Buffer* result()
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        return state_->result;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cond;
        bool done = false;
        Buffer* result = nullptr;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// A one-shot signal between threads with a bounded wait.
class Gate {
public:
    void open()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = true;
        cond_.notify_all();
    }
    bool wait(std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, bound, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool open_ = false;
};

// How long a test lets a blocked operation stay blocked before it concludes
// that it does block; the conclusion can only be wrong towards passing.
constexpr std::chrono::milliseconds kBlocked = 100ms;
constexpr std::chrono::milliseconds kBound = 10s;

Buffer* tagged(QWORD tag)
{
    Buffer* b = new Buffer(0, 512);
    b->offset = tag;
    return b;
}

// Takes one buffer, checks it is unlinked, and returns its tag.
QWORD take(BufferQueue& q)
{
    std::unique_ptr<Buffer> b(q.removeHead());
    EXPECT_EQ(b->next, b.get());
    EXPECT_EQ(b->prev, b.get());
    return b->offset;
}

}  // namespace

TEST(QueueTest, HeadAppendsOvertakeLastFirst)
{
    BufferQueue q;
    q.appendTail(tagged('P'));
    q.appendTail(tagged('Q'));
    q.appendHead(tagged('R'));
    EXPECT_EQ(take(q), QWORD('R'));
    EXPECT_EQ(take(q), QWORD('P'));
    EXPECT_EQ(take(q), QWORD('Q'));

    q.appendTail(tagged('A'));
    q.appendHead(tagged('B'));
    q.appendHead(tagged('C'));
    q.appendTail(tagged('D'));
    EXPECT_EQ(take(q), QWORD('C'));
    EXPECT_EQ(take(q), QWORD('B'));
    EXPECT_EQ(take(q), QWORD('A'));
    EXPECT_EQ(take(q), QWORD('D'));
}

TEST(QueueTest, RemoveHeadBlocksUntilAnotherThreadAppends)
{
    for (bool atHead : {false, true}) {
        SCOPED_TRACE(atHead ? "appendHead" : "appendTail");
        BufferQueue q;
        Async taker([&q] { return q.removeHead(); });
        EXPECT_FALSE(taker.wait(kBlocked));
        Buffer* b = tagged(1);
        std::thread producer([&] { atHead ? q.appendHead(b) : q.appendTail(b); });
        producer.join();
        ASSERT_TRUE(taker.wait(kBound));
        EXPECT_EQ(taker.result(), b);
        delete taker.result();
    }
}

// Pause: while one thread holds the lock, another thread's append does not
// return, and a take of a buffer already counted waits too; both complete
// after unlock.
TEST(QueueTest, LockHoldsOffOtherThreadsUntilUnlock)
{
    BufferQueue q;
    q.appendTail(tagged(1));
    ASSERT_EQ(q.lock(), 0);
    Buffer* b = tagged(2);
    Async appender([&] {
        q.appendTail(b);
        return b;
    });
    Async taker([&q] { return q.removeHead(); });
    EXPECT_FALSE(appender.wait(kBlocked));
    EXPECT_FALSE(taker.wait(kBlocked));
    ASSERT_EQ(q.unlock(), 0);
    ASSERT_TRUE(appender.wait(kBound));
    ASSERT_TRUE(taker.wait(kBound));
    EXPECT_EQ(taker.result()->offset, 1u);
    delete taker.result();
    EXPECT_EQ(take(q), 2u);
}

// The abort of a paused job: the thread that holds the lock puts buffers at
// the head without deadlocking on its own (non-recursive) mutex, and a taker
// that was already waiting at the mutex gets the last of them first once the
// lock is released. The owner runs on its own thread so that a self-deadlock
// fails the test instead of hanging it.
TEST(QueueTest, AppendHeadLockedByTheLockOwnerComesFirst)
{
    BufferQueue q;
    q.appendTail(tagged(1));
    Gate locked;
    Gate proceed;
    Async owner([&] {
        q.lock();
        locked.open();
        if (proceed.wait(kBound)) {
            q.appendHeadLocked(tagged(99));
            q.appendHeadLocked(tagged(98));
        }
        q.unlock();
        return static_cast<Buffer*>(nullptr);
    });
    ASSERT_TRUE(locked.wait(kBound));
    // Buffer 1 is counted, so the taker would take it at once: it waits at
    // the mutex.
    Async taker([&q] { return q.removeHead(); });
    EXPECT_FALSE(taker.wait(kBlocked));
    proceed.open();
    ASSERT_TRUE(owner.wait(kBound)) << "the lock owner deadlocked on its own mutex";
    ASSERT_TRUE(taker.wait(kBound));
    EXPECT_EQ(taker.result()->offset, 98u);
    delete taker.result();
    EXPECT_EQ(take(q), 99u);
    EXPECT_EQ(take(q), 1u);
}

namespace {

std::atomic<int> signalsCaught{0};
void onSignal(int)
{
    signalsCaught.fetch_add(1);
}

// True when the kernel task `tid` of this process is asleep.
bool sleeping(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

}  // namespace

// A signal handled while removeHead waits can end the wait on its condition
// variable early; the take must go on waiting and return the buffer that is
// appended afterwards, not the sentinel of an empty queue.
TEST(QueueTest, SignalDuringRemoveHeadDoesNotEndTheWait)
{
    struct sigaction action = {};
    struct sigaction saved = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
    signalsCaught = 0;

    BufferQueue q;
    std::atomic<pid_t> takerTid{0};
    std::atomic<pthread_t> takerHandle{};
    Async taker([&] {
        takerHandle = pthread_self();
        takerTid = static_cast<pid_t>(syscall(SYS_gettid));
        return q.removeHead();
    });
    pollUntil([&] { return takerTid != 0 && sleeping(takerTid); }, kBound, 1ms);
    ASSERT_TRUE(takerTid != 0 && sleeping(takerTid)) << "the taker never went to sleep";
    // Twice, with a pause, so that at least one signal lands in the wait.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(pthread_kill(takerHandle, SIGUSR1), 0);
        std::this_thread::sleep_for(20ms);
    }
    pollUntil([] { return signalsCaught >= 2; }, kBound, 1ms);
    EXPECT_EQ(signalsCaught, 2);
    EXPECT_FALSE(taker.wait(kBlocked)) << "removeHead returned without a buffer";
    Buffer* b = tagged(7);
    q.appendTail(b);
    ASSERT_TRUE(taker.wait(kBound));
    EXPECT_EQ(taker.result(), b);
    if (taker.result() == b) {
        delete b;
    }
    sigaction(SIGUSR1, &saved, nullptr);
}

// Destroying a queue destroys the buffers linked into it and their data
// areas, and the destructor walks the links, so every buffer must be
// reachable from them. Only AddressSanitizer's leak check (tree build-asan)
// sees a buffer left behind, so the test runs there alone.
TEST(QueueTest, DestructionFreesEveryLinkedBuffer)
{
#if !TVX_UNDER_ASAN
    GTEST_SKIP() << "only AddressSanitizer's leak check can see a buffer left behind (tree build-asan)";
#endif
    BufferQueue q;
    q.appendTail(new Buffer(65536, 512));
    q.appendHead(new Buffer(1024, 512));
    q.appendTail(new Buffer(0, 512));
    Buffer* taken = q.removeHead();
    delete taken;
    q.appendTail(new Buffer(4096, 4096));
}

// Four producers append 20000 buffers each, mixing head and tail; one
// consumer takes them all. Nothing may be lost or duplicated, and the tail
// appends of one producer keep their order.
TEST(QueueTest, ManyProducersOneConsumerLoseNothing)
{
    constexpr int kProducers = 4;
    constexpr QWORD kPerProducer = 20000;
    constexpr QWORD kHeadFlag = QWORD(1) << 62;
    BufferQueue q;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, p] {
            for (QWORD i = 0; i < kPerProducer; ++i) {
                const bool atHead = (i * 7 + p) % 3 == 0;
                Buffer* b = tagged((QWORD(p) << 32) | i | (atHead ? kHeadFlag : 0));
                atHead ? q.appendHead(b) : q.appendTail(b);
            }
        });
    }
    std::vector<std::vector<bool>> seen(kProducers, std::vector<bool>(kPerProducer, false));
    std::vector<long long> lastTail(kProducers, -1);
    int duplicates = 0;
    int outOfOrder = 0;
    int foreign = 0;
    Async consumer([&] {
        for (QWORD n = 0; n < kProducers * kPerProducer; ++n) {
            std::unique_ptr<Buffer> b(q.removeHead());
            const QWORD tag = b->offset;
            const bool atHead = (tag & kHeadFlag) != 0;
            const QWORD p = (tag & ~kHeadFlag) >> 32;
            const QWORD i = tag & 0xFFFFFFFF;
            if (p >= kProducers || i >= kPerProducer) {
                ++foreign;
                continue;
            }
            if (seen[p][i]) {
                ++duplicates;
            }
            seen[p][i] = true;
            if (!atHead) {
                if (static_cast<long long>(i) < lastTail[p]) {
                    ++outOfOrder;
                }
                lastTail[p] = static_cast<long long>(i);
            }
        }
        return static_cast<Buffer*>(nullptr);
    });
    for (std::thread& t : producers) {
        t.join();
    }
    ASSERT_TRUE(consumer.wait(60s)) << "the consumer was left waiting: buffers were lost";
    EXPECT_EQ(foreign, 0);
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(outOfOrder, 0);
    int missing = 0;
    for (const auto& row : seen) {
        for (bool s : row) {
            missing += s ? 0 : 1;
        }
    }
    EXPECT_EQ(missing, 0);
}

// removeHeadBatch(3), the local read stage's take under a rate limit: with
// nothing to take it sleeps through fewer than three data buffers, and
// wakes for the third, or at once for a control buffer (an abort at the
// head, the write stage's end at the tail behind the data buffers that will
// never make three), taking the head either way; a buffer already there is
// taken at once.
TEST(QueueTest, RemoveHeadBatchWaitsForItsBatchOrAControlBuffer)
{
    enum Step { DATA_TAIL, DATA_BATCH_OF_3, CONTROL_TAIL, CONTROL_HEAD, CONTROL_HEAD_LOCKED };
    struct Case {
        const char* name;
        int already;              // data buffers in the queue before the take
        std::vector<Step> steps;  // appended one by one; the take returns after the last only
        int headTag;              // the tag of the buffer it takes (control buffers: 99)
    };
    const Case cases[] = {
        {"three data buffers one by one", 0, {DATA_TAIL, DATA_TAIL, DATA_TAIL}, 1},
        {"three in one hand-over", 0, {DATA_BATCH_OF_3}, 1},
        {"the write stage's end behind one block", 0, {DATA_TAIL, CONTROL_TAIL}, 1},
        {"an abort", 0, {DATA_TAIL, CONTROL_HEAD}, 99},
        {"an abort while paused", 0, {CONTROL_HEAD_LOCKED}, 99},
        {"a buffer already there", 1, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferQueue q;
        QWORD next = 0;
        for (int i = 0; i < c.already; ++i) q.appendTail(tagged(next++));
        Async taker([&q] { return q.removeHeadBatch(3); });
        next = std::max<QWORD>(next, 1);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_FALSE(taker.wait(kBlocked)) << "woke before step " << i;
            Buffer* control = Buffer::newControl(Buffer::CTRLCODE_ABORT);
            control->offset = 99;
            switch (c.steps[i]) {
            case DATA_TAIL: q.appendTail(tagged(next++)); delete control; break;
            case DATA_BATCH_OF_3: {
                Buffer* three[] = {tagged(next), tagged(next + 1), tagged(next + 2)};
                next += 3;
                q.appendTailBatch(three, 3);
                delete control;
                break;
            }
            case CONTROL_TAIL: q.appendTail(control); break;
            case CONTROL_HEAD: q.appendHead(control); break;
            case CONTROL_HEAD_LOCKED:
                q.lock();
                q.appendHeadLocked(control);
                q.unlock();
                break;
            }
        }
        ASSERT_TRUE(taker.wait(kBound));
        std::unique_ptr<Buffer> got(taker.result());
        EXPECT_EQ(QWORD(c.headTag), got->offset);
    }
}
