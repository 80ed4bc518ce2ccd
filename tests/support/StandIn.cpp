/*
 * Listens on the control socket path and serves one connection at a time on a thread of its own.
 * The constructors set the reply function before listen() starts that thread, and serve() then
 * reads, records and answers each request. The test's thread shares the recorded requests with it
 * under mutex_, and ends it through stop_.
 */
#include "support/StandIn.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "support/Paths.h"

namespace tvxtest {

StandIn::StandIn(std::string reply, bool answer)
    : reply_([reply = std::move(reply)](const std::string&) { return reply; }), answer_(answer)
{
    listen();
}

StandIn::StandIn(std::function<std::string(const std::string& request)> answer)
    : reply_(std::move(answer)), answer_(true)
{
    listen();
}

void StandIn::listen()
{
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kControlSocket);
    // Bind fails when something is already at the path; ok_ then stays false and no thread starts.
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
}

StandIn::~StandIn()
{
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // Only after the join, since serve() may still add to held_ until it returns.
    for (int c : held_) close(c);
    if (fd_ >= 0) close(fd_);
    unlink(kControlSocket);
}

std::vector<std::string> StandIn::requests()
{
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
}

// Runs on the stand-in's own thread; polls so that the destructor's stop_ is
// seen within 50 ms.
void StandIn::serve()
{
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string req;
        char buf[4096];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
        // The deadline covers the whole request, not each read, so a client that trickles bytes
        // cannot extend it.
        while (std::chrono::steady_clock::now() < deadline && !stop_) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 50) <= 0) continue;
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
        }
        {
            // Recorded before the reply goes out, so a client that has its answer finds its
            // request in requests().
            std::lock_guard<std::mutex> g(mutex_);
            requests_.push_back(req);
        }
        if (answer_) {
            const std::string reply = reply_(req);
            // MSG_NOSIGNAL keeps a client that has already gone from killing the test with
            // SIGPIPE.
            ssize_t sent = send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            (void)sent;
            close(c);
        } else {
            held_.push_back(c);
        }
    }
}

}  // namespace tvxtest
