/*
 * Polls the service's status every kPollMs and turns each reply into either a progress report or
 * the end of the watch. The first reply with a job fixes the identity that later replies must
 * match, so figures of two jobs are never mixed. Each exit passes through one lambda, which closes
 * the open progress line before anything else is printed and turns the outcome into the exit
 * status.
 */
#include "Watch.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ControlClient.h"
#include "Interrupts.h"
#include "Job.h"
#include "Progress.h"
#include "StatusText.h"
#include "Summary.h"

namespace {

const char kProgram[] = "tvxSyncCtl";
// How often the job's status is asked for.
const int kPollMs = 200;

}  // namespace

int runWatch(const WatchOptions& o)
{
    ControlClient client(kServiceSocketPath, o.bound);
    ProgressDisplay display(ProgressDisplay::modeFor(STDERR_FILENO, o.quiet), STDERR_FILENO);
    Interrupts interrupts;
    interrupts.install();
    signal(SIGPIPE, SIG_IGN);

    Summary summary;
    // An error goes to stderr and yields a summary only with --json, so a script still gets its
    // object; other endings print a summary either way.
    auto end = [&](int code, const std::string& result, const std::string& message, bool isError) {
        display.breakLine();
        if (isError) std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
        summary.exitCode = code;
        summary.result = result;
        summary.message = message;
        if (!isError || o.json) printSummary(summary, o.json);
        return code;
    };

    std::string identity;
    JobStatus st;
    RateMeter meter;
    for (;;) {
        std::string reply, error;
        if (client.exchange("status", &reply, &error) != ControlClient::OK) {
            return end(EXIT_FAILED, "error", error, true);
        }
        if (!parseStatus(reply, &st)) {
            return end(EXIT_FAILED, "error", "the service's reply to status is not a status text", true);
        }
        if (st.state == "Free") {
            // An identity still empty means this is the first reply; later on, Free means the job
            // vanished between two polls and its outcome is unknown.
            if (identity.empty()) return end(EXIT_REFUSED, "refused", "the service has no job to watch", true);
            return end(EXIT_FAILED, "error", "the job was released before it was seen to end", true);
        }
        if (identity.empty()) identity = jobIdentity(st);
        if (jobIdentity(st) != identity) {
            return end(EXIT_FAILED, "error", "the job was released and another one set up before it was seen to end",
                       true);
        }
        // Stored before the final-state test, so the summary carries the last status even when the
        // loop ends here or by an interrupt.
        summary.status = st;
        summary.haveStatus = true;
        if (isFinalState(st.state)) break;
        meter.add(st.readLocalSize);
        if (st.state == "Ready") {
            ProgressFigures f = jobFigures(st, "Ready", -1, 0);
            f.extras = {{"waiting for the job to start", 5}};
            display.update(f);
        } else {
            display.update(jobFigures(st, st.state, meter.mbPerSecond(), 0));
        }
        // The count covers the whole run, so an interrupt that came during the exchange ends the
        // watch here too.
        if (interrupts.sleep(kPollMs) > 0) return end(EXIT_INTERRUPTED, "interrupted", "Interrupted", false);
    }
    display.finish(jobFigures(st, st.state, -1, 0));
    // Stays -1 when UsedSeconds does not parse, which keeps an unknown duration apart from a real
    // 0.
    summary.seconds = -1;
    uint64_t used = 0;
    if (parseSize(st.value("UsedSeconds"), &used)) summary.seconds = static_cast<double>(used);
    if (st.state == "Completed") return end(EXIT_DONE, "completed", "Completed", false);
    if (st.state == "Failed") return end(EXIT_FAILED, "failed", "Failed", false);
    return end(EXIT_FAILED, "aborted", "Aborted", false);
}
