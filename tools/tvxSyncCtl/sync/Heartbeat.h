#ifndef TVXSYNCCTL_HEARTBEAT_H
#define TVXSYNCCTL_HEARTBEAT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "Metrics.h"

// The live lines of a run's pair in the metrics file (writeLiveMetrics):
// written when start() is called and then every `period` until stop(), by a
// thread of its own, so that a run shows it is alive whatever it is doing
// (waiting for the service, watching its job, releasing it, verifying for
// hours), and a client that was killed shows as a heartbeat that stopped.
//
// The run's main thread says what the lines show (set()); the heartbeat
// thread only reads that and writes the file. A write that fails is kept to
// be said once (takeWarning(), main thread), and the beats go on: the run
// does not depend on them. stop() joins the thread, so the run's end
// (writeMetrics) is written after the last beat, never before it.
class Heartbeat {
public:
    // `live`: the pair, its threshold, what is shown first. `period` above 0.
    Heartbeat(std::string path, LiveRecord live, std::chrono::milliseconds period);
    ~Heartbeat();
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    // Writes the first beat (from the calling thread, so that the file shows
    // the run before start() returns) and starts the thread, which blocks
    // every signal (they are the main thread's). Once.
    void start();
    // What the next beats show. Any thread.
    void set(bool waiting, uint64_t doneBytes);
    // No beat is written once this returns; a beat in progress is waited
    // for (at most the metrics directory's lock bound, writeMetrics).
    // Idempotent.
    void stop();
    // The first failed write's message, once; "" otherwise. Any thread.
    std::string takeWarning();

    // The period the tests may shorten: TVXSYNCCTL_TEST_HEARTBEAT_MS (whole
    // milliseconds, 1 to 3600000), else 30 s.
    static std::chrono::milliseconds period();

private:
    void beat();
    void loop();

    const std::string path_;
    const std::chrono::milliseconds period_;
    std::mutex mu_;
    std::condition_variable wake_;
    LiveRecord live_;      // guarded by mu_
    bool stopping_ = false;  // guarded by mu_
    bool failed_ = false;    // guarded by mu_: a write failed once (warned or to be)
    std::string warning_;    // guarded by mu_: to be said
    std::thread thread_;     // main thread: started by start(), joined by stop()
};

#endif
