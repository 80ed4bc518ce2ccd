#include "Heartbeat.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <utility>

#include "Job.h"
#include "WallClock.h"

namespace {

const std::chrono::milliseconds kPeriod(30000);

}  // namespace

Heartbeat::Heartbeat(std::string path, LiveRecord live, std::chrono::milliseconds period)
    : path_(std::move(path)), period_(period), live_(std::move(live))
{
}

Heartbeat::~Heartbeat() { stop(); }

std::chrono::milliseconds Heartbeat::period()
{
    // The tests' way to see beats without waiting half a minute; not a setting.
    const char* ms = std::getenv("TVXSYNCCTL_TEST_HEARTBEAT_MS");
    uint64_t n = 0;
    if (ms != nullptr && parseSize(ms, &n) && n >= 1 && n <= 3600000) return std::chrono::milliseconds(n);
    return kPeriod;
}

void Heartbeat::start()
{
    beat();
    // The thread takes no signal: the run's interrupts (SIGINT, SIGTERM)
    // are read by the main thread (Interrupts: blocked there and read from
    // a signalfd, which only works while no thread takes them), and one
    // delivered here would end the process at once.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    thread_ = std::thread([this] { loop(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Heartbeat::set(bool waiting, uint64_t doneBytes)
{
    std::lock_guard<std::mutex> hold(mu_);
    live_.waiting = waiting;
    live_.doneBytes = doneBytes;
}

void Heartbeat::stop()
{
    {
        std::lock_guard<std::mutex> hold(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::string Heartbeat::takeWarning()
{
    std::lock_guard<std::mutex> hold(mu_);
    return std::exchange(warning_, std::string());
}

// One write, outside the lock (a slow file system must not hold set()).
void Heartbeat::beat()
{
    LiveRecord live;
    {
        std::lock_guard<std::mutex> hold(mu_);
        live = live_;
    }
    live.now = unixNow();
    std::string why;
    if (writeLiveMetrics(path_, live, &why)) return;
    std::lock_guard<std::mutex> hold(mu_);
    if (failed_) return;
    failed_ = true;
    warning_ = "warning: the metrics file " + path_ + " cannot be written while the run lasts (" + why +
               "); the run goes on, and writes it again at its end";
}

void Heartbeat::loop()
{
    std::unique_lock<std::mutex> hold(mu_);
    for (;;) {
        if (wake_.wait_for(hold, period_, [this] { return stopping_; })) return;
        hold.unlock();
        beat();
        hold.lock();
    }
}
