#ifndef TVXTEST_STANDIN_H
#define TVXTEST_STANDIN_H

// A listener of the test (so of root) in the service's place on the
// control socket path: it records what a client sends and answers as a
// service would not.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tvxtest {

// Each connection's request is read until the client ends it (at most 5 s),
// recorded, and answered with `reply`; with `answer` false it is held open,
// unanswered, until the listener is destroyed, which also removes the
// socket.
class StandIn {
public:
    explicit StandIn(std::string reply, bool answer = true);
    // Each request answered with what `answer` gives for it (on the
    // stand-in's own thread, one request after another, as the service
    // serves them): a service of another kind, or a proxy in front of the
    // real one (requestAt).
    explicit StandIn(std::function<std::string(const std::string& request)> answer);
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    bool ok() const { return ok_; }
    std::vector<std::string> requests();

private:
    void listen();
    void serve();

    std::function<std::string(const std::string&)> reply_;
    bool answer_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;  // guarded by mutex_
    std::vector<int> held_;              // serve() only, then the destructor after join
};

}  // namespace tvxtest

#endif
