/*
 * Sends commands to the service's control socket and sorts each reply into done, refused, or a
 * parsed answer. Each request is a single exchange through client_, and one that fails is reported
 * in the returned value, not thrown. The calls that change the job ask for a ClientLock, which
 * lock() obtains; the queries need none.
 */
#include "ServiceSession.h"

#include <sstream>
#include <utility>

#include "Replies.h"

std::optional<Refusal> refusalIn(const std::string& text)
{
    // An empty reply is the service's way of saying that the command was done.
    if (text.empty()) return std::nullopt;
    const std::pair<const char*, Refusal> fixed[] = {
        {kNotFree, Refusal::NOT_FREE},           {kBadParameters, Refusal::BAD_PARAMETERS},
        {kBadReleaseState, Refusal::BAD_RELEASE_STATE}, {kBadState, Refusal::BAD_STATE},
        {kNoMemory, Refusal::NO_MEMORY},         {kStillStopping, Refusal::STILL_STOPPING},
        {kHelpReply, Refusal::UNKNOWN_COMMAND},
    };
    for (const auto& f : fixed) {
        // The whole reply must equal the fixed text; anything longer or different falls through to
        // OTHER.
        if (text == f.first) return f.second;
    }
    return Refusal::OTHER;
}

ServiceSession::ServiceSession(std::chrono::milliseconds bound) : ServiceSession(kServiceSocketPath, bound) {}

ServiceSession::ServiceSession(std::string socketPath, std::chrono::milliseconds bound)
    : socketPath_(std::move(socketPath)), bound_(bound), client_(socketPath_, bound)
{
}

std::optional<ClientLock> ServiceSession::lock(const char* request, std::string* why) const
{
    return ClientLock::take(socketPath_, request, bound_, why);
}

Answer ServiceSession::command(const std::string& request) const
{
    Answer a;
    std::string reply, error;
    const ControlClient::Outcome outcome = client_.exchange(request, &reply, &error);
    if (outcome != ControlClient::OK) {
        // The kind keeps its default here; the text is the exchange's error rather than a reply,
        // and `unreachable` sets one cause apart.
        a.text = error;
        a.unreachable = outcome == ControlClient::UNREACHABLE;
        return a;
    }
    const std::optional<Refusal> refusal = refusalIn(reply);
    a.kind = refusal ? Answer::REFUSED : Answer::DONE;
    if (refusal) a.refusal = *refusal;
    a.text = reply;
    return a;
}

// The lock parameters here and below are unnamed: they are not used, but the call does not compile
// without a hold to pass.
Answer ServiceSession::set(const ClientLock&, const JobParams& job, bool nameRate) const
{
    return command(setRequest(job, nameRate));
}
Answer ServiceSession::start(const ClientLock&) const { return command("start"); }
Answer ServiceSession::resume(const ClientLock&) const { return command("resume"); }
Answer ServiceSession::abort(const ClientLock&) const { return command("abort"); }
Answer ServiceSession::release(const ClientLock&) const { return command("release"); }

StatusAnswer ServiceSession::status() const
{
    StatusAnswer a;
    std::string reply, error;
    // Also asks which pid answered, which a JobRef needs to tell a restarted service's job from an
    // earlier one of the same number.
    const ControlClient::Outcome outcome = client_.exchange("status", &reply, &error, &a.servedBy);
    if (outcome != ControlClient::OK) {
        a.text = error;
        a.unreachable = outcome == ControlClient::UNREACHABLE;
        return a;
    }
    a.kind = parseStatus(reply, &a.status) ? StatusAnswer::STATUS : StatusAnswer::NOT_A_STATUS;
    // The raw reply is kept only when it could not be parsed.
    if (!a.ok()) a.text = reply;
    return a;
}

EchoAnswer ServiceSession::echo() const
{
    EchoAnswer a;
    std::string reply;
    // A failed exchange writes its error straight into a.text, so the early return already carries
    // it.
    if (client_.exchange("echo", &reply, &a.text) != ControlClient::OK) return a;
    // "Key=value" lines, the first of them SourceDisk.
    a.kind = reply.rfind("SourceDisk=", 0) == 0 ? EchoAnswer::PARAMETERS : EchoAnswer::NOT_PARAMETERS;
    std::istringstream in(reply);
    std::string line;
    while (a.ok() && std::getline(in, line)) {
        if (line.rfind("MaxRate=", 0) != 0) continue;
        a.hasMaxRate = true;
        // "MaxRate=" is 8 characters long. A value that does not parse changes the kind, which
        // also ends the loop; a reply without this line is still accepted, with hasMaxRate not
        // set.
        if (!parseSize(line.substr(8), &a.maxRate)) a.kind = EchoAnswer::NOT_PARAMETERS;
    }
    if (!a.ok()) a.text = reply;
    return a;
}

std::optional<JobReport> ServiceSession::report() const
{
    std::string reply, error;
    JobReport r;
    // A failed exchange and a reply that is no report look the same to the caller.
    if (client_.exchange("report", &reply, &error) != ControlClient::OK || !parseReport(reply, &r)) {
        return std::nullopt;
    }
    return r;
}
