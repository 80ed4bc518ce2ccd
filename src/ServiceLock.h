#ifndef TVX_SERVICELOCK_H
#define TVX_SERVICELOCK_H

#include <sys/types.h>

#include <string>

// One service per control socket. A second service that took the socket
// over would leave the first one's job running where no client can reach
// it, and would let a new job write the same disks.
//
// The service takes the lock file beside its socket (an exclusive flock,
// held for the life of the process, which the kernel gives back when the
// process ends however it ends) before it touches the socket. Of two
// services started at the same moment exactly one gets the lock; the other
// looks for the first one's answer at the socket to name its pid, and does
// not start. A service that holds the lock may then remove a stale socket
// file: no other service of this kind can be bound to it. A service that
// answers at the socket without holding the lock (an older build) keeps it
// too.
//
// The lock file lies in the world-writable /tmp like the socket: it is
// taken only when it is a plain file of this process's user with one link,
// opened without following a link; anything else planted at its name is
// moved aside when this process may do so, and is a start-up error when it
// may not. It is never removed: a second file at the name would be a
// second lock.

enum class LockOutcome {
    TAKEN,  // this process holds the lock
    HELD,   // another process holds it
    ERROR,  // it cannot be taken (the reason is given)
};

// Takes the lock file `path`, without waiting. TAKEN with its descriptor in
// *fd (kept open for the life of the process), HELD, or ERROR with the
// reason in *why ("cannot ... PATH: ...").
LockOutcome takeServiceLock(const char* path, int* fd, std::string* why);

// Who answers at the UNIX stream socket `path`.
struct SocketPeer {
    enum Kind {
        NOBODY,     // nothing there, or a socket nobody listens on (a stale file)
        SERVICE,    // a listener of root or of this process's user: a service
        STRANGER,   // a listener of another user (planted in /tmp)
        BUSY,       // a listener whose queue is full: pid and user unknown
        NO_ACCESS,  // the socket cannot be connected to by this process (its mode)
    };
    Kind kind = NOBODY;
    pid_t pid = 0;  // SERVICE, STRANGER: the listener's pid (SO_PEERCRED)
    uid_t uid = 0;  // SERVICE, STRANGER
};

// Connects to `path` without waiting and closes again, sending nothing (the
// service answers a silent connection as an empty request, which changes
// nothing).
SocketPeer probeSocket(const char* path);

// Renames `path` to a fresh name beside it ("PATH.planted-PID-N"). False
// (errno set) when it could not be renamed.
bool moveAside(const char* path);

#endif
