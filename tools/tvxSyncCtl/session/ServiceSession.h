#ifndef TVXSYNCCTL_SERVICESESSION_H
#define TVXSYNCCTL_SERVICESESSION_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "ClientLock.h"
#include "ControlClient.h"
#include "Job.h"
#include "Report.h"
#include "StatusText.h"

// The service as the client's commands see it: one call per request they
// send, each one exchange over the control socket, with its reply typed, so
// that no caller reads a reply text. A request goes out in one write of at
// most kMaxRequestBytes (the service interprets what its one read gets);
// a longer one is not sent at all (NO_ANSWER).

// The service's fixed refusals (Replies.h), and any other text where a
// command that is done replies with nothing.
enum class Refusal {
    NOT_FREE,           // set while a job is held
    BAD_PARAMETERS,     // set with a value no job runs with
    BAD_RELEASE_STATE,  // release of a running job
    BAD_STATE,          // a control command in the wrong state
    NO_MEMORY,          // buffers that cannot be allocated
    STILL_STOPPING,     // release while a stage of the ended job still runs
    UNKNOWN_COMMAND,    // "Help message": a word the service does not know
    OTHER,              // any other text
};

// The refusal that the reply `text` is; nothing for an empty reply.
std::optional<Refusal> refusalIn(const std::string& text);

// The answer to a control command (set, start, resume, abort, release),
// which replies with nothing when it is done.
struct Answer {
    enum Kind { DONE, REFUSED, NO_ANSWER };
    Kind kind = NO_ANSWER;
    Refusal refusal = Refusal::OTHER;  // REFUSED
    // REFUSED: the reply as it came; NO_ANSWER: why, one line naming the
    // socket (ControlClient's message).
    std::string text;
    // NO_ANSWER: no service at the socket (ControlClient::UNREACHABLE: no
    // socket, nobody listening), as while it restarts.
    bool unreachable = false;

    bool done() const { return kind == DONE; }
    bool refused(Refusal r) const { return kind == REFUSED && refusal == r; }
};

// The answer to `status`.
struct StatusAnswer {
    enum Kind { STATUS, NOT_A_STATUS, NO_ANSWER };
    Kind kind = NO_ANSWER;
    JobStatus status;    // STATUS
    pid_t servedBy = 0;  // STATUS: the pid of the service that answered
    // NOT_A_STATUS: the reply as it came; NO_ANSWER: why, as Answer's.
    std::string text;
    bool unreachable = false;  // NO_ANSWER: as Answer's

    bool ok() const { return kind == STATUS; }
};

// The answer to `echo`: the parameters the Free service would set a job up
// with, or those of the job it holds.
struct EchoAnswer {
    enum Kind { PARAMETERS, NOT_PARAMETERS, NO_ANSWER };
    Kind kind = NO_ANSWER;
    // PARAMETERS: its MaxRate line (shown only when a rate is set); 0 when
    // there is none: no rate, or a service without --max-rate.
    uint64_t maxRate = 0;
    bool hasMaxRate = false;
    // NOT_PARAMETERS: the reply as it came; NO_ANSWER: why, as Answer's.
    std::string text;

    bool ok() const { return kind == PARAMETERS; }
};

// Plain value, like the ControlClient it holds: keeps nothing between
// calls, so every call stands on its own.
//
// The requests that act on a job are sent only under the client-wide lock
// (ClientLock.h): each takes the hold as a token. GuardedRequests.h sends
// one such request with the status check that goes before it.
class ServiceSession {
public:
    // The service's control socket, every exchange bounded by `bound`.
    explicit ServiceSession(std::chrono::milliseconds bound);
    ServiceSession(std::string socketPath, std::chrono::milliseconds bound);

    const std::string& socketPath() const { return socketPath_; }

    // The client-wide lock for `request` (ClientLock::take), waited for up
    // to the exchanges' bound.
    std::optional<ClientLock> lock(const char* request, std::string* why) const;

    Answer set(const ClientLock& hold, const JobParams& job, bool nameRate = false) const;  // setRequest(job, nameRate)
    Answer start(const ClientLock& hold) const;
    Answer resume(const ClientLock& hold) const;
    Answer abort(const ClientLock& hold) const;
    Answer release(const ClientLock& hold) const;
    StatusAnswer status() const;
    EchoAnswer echo() const;
    // The service's report; nothing when none came: a service that does not
    // know `report` answers "Help message", or the exchange failed.
    std::optional<JobReport> report() const;

private:
    Answer command(const std::string& request) const;

    std::string socketPath_;
    std::chrono::milliseconds bound_;
    ControlClient client_;
};

#endif
