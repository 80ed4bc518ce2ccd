// Thread: a derived body runs on its own thread, join() reports with a bound
// whether it has returned, a never-started object needs no thread, and a
// real failure of pthread_create comes back from create().
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "Buffer.h"
#include "BufferQueue.h"
#include "Thread.h"
#include "support/Harness.h"
#include "support/Processes.h"

using namespace std::chrono_literals;

namespace {

// A stage-like body: takes one buffer from its input queue, records it as
// its exit buffer and returns.
class TakeOne : public Thread {
public:
    explicit TakeOne(BufferQueue& in) : input(in) {}
    ~TakeOne() override = default;
    void* start_routine() override
    {
        ran = true;
        exitBuffer = input.removeHead();
        return nullptr;
    }
    BufferQueue& input;
    bool ran = false;  // written by the body, read by the owner after join
};

}  // namespace

TEST(ThreadTest, BodyRunsAndJoinReportsItsReturn)
{
    BufferQueue q;
    Buffer* b = new Buffer(0, 512);
    q.appendTail(b);
    TakeOne t(q);
    EXPECT_EQ(t.tid, pthread_t(0));
    ASSERT_EQ(t.create(), 0);
    EXPECT_NE(t.tid, pthread_t(0));
    ASSERT_TRUE(t.join(10s));
    EXPECT_TRUE(t.ran);
    EXPECT_EQ(t.exitBuffer, b);
    delete b;
    EXPECT_TRUE(t.join(0ms)) << "a reaped thread stays joined";
}

// While the body waits on its queue, a bounded join gives up and the object
// stays usable; once a buffer arrives the body ends and join succeeds.
TEST(ThreadTest, JoinGivesUpWhileTheBodyRunsAndSucceedsAfter)
{
    BufferQueue q;
    TakeOne t(q);
    ASSERT_EQ(t.create(), 0);
    EXPECT_FALSE(t.join(100ms));
    EXPECT_FALSE(t.join(0ms));
    Buffer* b = new Buffer(0, 512);
    q.appendTail(b);
    ASSERT_TRUE(t.join(10s));
    EXPECT_EQ(t.exitBuffer, b);
    delete b;
}

TEST(ThreadTest, NeverStartedObjectJoinsAtOnceAndNeedsNoThread)
{
    BufferQueue q;
    TakeOne t(q);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(t.join(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_FALSE(t.ran);
    EXPECT_EQ(t.exitBuffer, nullptr);
    EXPECT_EQ(t.tid, pthread_t(0));
}

// pthread_create fails for real in a child process that runs as an
// unprivileged user allowed no more processes (RLIMIT_NPROC 0): create()
// returns the error, tid stays 0, and join() has nothing to wait for. The
// child reports through its exit code: 0 when all holds, otherwise the step
// that failed.
TEST(ThreadTest, CreateReturnsTheErrorOfAFailedStart)
{
    TVX_REQUIRE(geteuid() == 0, "root, to switch to an unprivileged user");
    const int result = tvxtest::runInChild(
        [] {
            const struct rlimit none = {0, 0};
            if (setrlimit(RLIMIT_NPROC, &none) != 0) return 10;
            if (setresgid(65534, 65534, 65534) != 0) return 11;
            if (setresuid(65534, 65534, 65534) != 0) return 12;
            BufferQueue q;
            TakeOne t(q);
            const int rc = t.create();
            if (rc == 0) {
                q.appendTail(new Buffer(0, 512));
                t.join(10s);
                delete t.exitBuffer;
                return 20;
            }
            if (rc != EAGAIN) return 21;
            if (t.tid != pthread_t(0)) return 22;
            if (!t.join(10s)) return 23;
            if (t.ran) return 24;
            return 0;
        },
        30s, false);
    EXPECT_EQ(result, 0) << "-1: the child did not finish or did not exit; 20: create succeeded; 21: not EAGAIN; "
                            "22: tid set; 23: join waited; 24: body ran; 10-12: set-up";
}
