#ifndef TVXSYNCCTL_CONTROLCLIENT_H
#define TVXSYNCCTL_CONTROLCLIENT_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

// The control socket of tvxSyncSvc and the largest request its one read takes.
extern const char kServiceSocketPath[];
constexpr std::size_t kMaxRequestBytes = 1023;

// One request and its reply over the service's control socket: connect, write
// the request in one piece, read until the service closes the connection.
//
// The socket lives in the world-writable /tmp, where any user could bind the
// name first and collect what a client sends. So the request is sent only to
// a socket whose file and whose listening process both belong to root or to
// this process's user (lstat before connecting, SO_PEERCRED after);
// otherwise the connection is dropped unused.
//
// Every wait (a full listen queue on connect, the write, the reply) ends at
// one deadline, `bound` after exchange() begins. Plain value; exchange() is
// const and keeps no state between calls, so calls may run on any thread.
class ControlClient {
public:
    enum Outcome {
        OK,           // *reply holds the whole reply (possibly empty)
        TOO_LONG,     // the request exceeds kMaxRequestBytes; nothing sent, no connection made
        UNREACHABLE,  // no socket at the path, nobody listening, or no permission
        UNTRUSTED,    // the socket or its server belongs to another user; nothing sent
        TIMED_OUT,    // the service did not accept or answer before the deadline
        FAILED,       // any other socket error
    };

    ControlClient(std::string socketPath, std::chrono::milliseconds bound);

    // Runs one exchange. On OK *reply holds the reply bytes exactly; on any
    // other outcome *error holds a one-line message (without the program name
    // or a line end) that names the socket path, and *reply holds whatever
    // arrived before the failure. `peer`, when given, gets the pid of the
    // process that served the request.
    Outcome exchange(const std::string& request, std::string* reply, std::string* error,
                     pid_t* peer = nullptr) const;

private:
    std::string socketPath_;
    std::chrono::milliseconds bound_;
};

#endif
