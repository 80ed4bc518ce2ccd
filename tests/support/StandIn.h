#ifndef TVXTEST_STANDIN_H
#define TVXTEST_STANDIN_H

// A listener of the test (so of root) in the service's place on the
// control socket path: it records what a client sends and answers as a
// service would not.

#include <atomic>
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
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    bool ok() const { return ok_; }
    std::vector<std::string> requests();

private:
    void serve();

    std::string reply_;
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
