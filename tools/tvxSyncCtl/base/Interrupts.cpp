/*
 * Turns blocked signals into a running count read from a signalfd; without the descriptor, sleep()
 * is a plain sleep and the count stays as it is.
 */
#include "Interrupts.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

Interrupts::~Interrupts()
{
    if (fd_ >= 0) close(fd_);
}

bool Interrupts::install()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocking must come first: an unblocked signal would take its default action instead of
    // waiting for the descriptor.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) {
        // Saved because the unblocking call may overwrite the errno the caller is to see.
        int err = errno;
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        errno = err;
        return false;
    }
    return true;
}

int Interrupts::count()
{
    if (fd_ < 0) return count_;
    signalfd_siginfo info;
    while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) ++count_;
    return count_;
}

int Interrupts::sleep(int ms)
{
    if (fd_ < 0) {
        if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
        return count_;
    }
    pollfd p{fd_, POLLIN, 0};
    int rc;
    do {
        rc = poll(&p, 1, ms);
    } while (rc < 0 && errno == EINTR);
    // Drains the descriptor, or the next poll would return at once for the same signal.
    return count();
}
