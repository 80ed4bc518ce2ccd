#include "Watch.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "Interrupts.h"
#include "Job.h"
#include "JobOwner.h"
#include "JobProgress.h"
#include "Program.h"
#include "Progress.h"
#include "RateMeter.h"
#include "Report.h"
#include "RunEnd.h"
#include "ServiceSession.h"
#include "StatusText.h"
#include "Summary.h"
#include "TimeLeft.h"
#include "WatchStep.h"

namespace {

// How often the job's status is asked for.
const int kPollMs = 200;

// The last status seen of a job, `seen`, as the job ended according to the
// service's report of the job it released last.
JobStatus asReleased(const JobStatus& seen, const JobReport& r)
{
    const std::pair<const char*, std::string> ended[] = {
        {"Status", jobStateName(r.releasedState)},
        {"ReadLocalSize", std::to_string(r.releasedReadLocalSize)},
        {"SameDataSize", std::to_string(r.releasedSameDataSize)},
        {"ReadRemoteSize", std::to_string(r.releasedReadRemoteSize)},
        {"WriteLocalSize", std::to_string(r.releasedWriteLocalSize)},
        {"UsedSeconds", std::to_string(r.releasedUsedSeconds)},
    };
    std::string text;
    for (const auto& kv : seen.lines) {
        std::string value = kv.second;
        for (const auto& e : ended) {
            if (kv.first == e.first) value = e.second;
        }
        text += kv.first + "=" + value + "\n";
    }
    JobStatus st;
    return parseStatus(text, &st) ? st : seen;
}

}  // namespace

int runWatch(const WatchOptions& o)
{
    const ServiceSession session(o.bound);
    ProgressDisplay display(ProgressDisplay::modeFor(STDERR_FILENO, o.quiet), STDERR_FILENO);
    Interrupts interrupts;
    interrupts.install();
    signal(SIGPIPE, SIG_IGN);

    RunRecord summary;
    // The end goes through the outcome table of sync (RunEnd.h): its exit
    // status, its word and its message. One that says an error on standard
    // error prints the summary only with --json.
    auto end = [&](WatchEnd seen, const std::string& error = "") {
        const Verdict e = verdict(ending(seen, error));
        display.breakLine();
        for (const std::string& line : e.errors) std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
        summary.exitCode = e.exitStatus;
        summary.result = outcomeName(e.outcome);
        summary.message = e.message;
        if (e.errors.empty() || o.json) printSummary(summary, o.json);
        return e.exitStatus;
    };

    // The job is told by its number in the service's report: a job that its
    // owner (`tvxSyncCtl sync`, say) releases right after its final state
    // may be gone before the next look, and the report of the last released
    // job then says how it ended.
    //
    // The number is asked right after the status that first shows the job.
    // Should the job end, be released and another be set up between the two
    // requests, the number would be the new job's; the status that follows
    // shows the new job's parameters, and when they differ the watch says
    // so. Only a new job with the very same parameters would be followed in
    // its place.
    std::string identity;
    uint64_t jobNumber = 0;  // 0: unknown (a service without `report`)
    uint64_t maxRate = 0;    // the job's limit (echo's MaxRate); 0: none
    bool releasedEnd = false;
    JobStatus st;
    RateMeter meter;
    std::pair<uint64_t, uint64_t> took;  // the report's start and end, ms of Unix time (0 unknown)
    TimeLeft left;
    const auto began = std::chrono::steady_clock::now();
    pid_t service = 0;  // the pid of the service that held the job at the first look (0: unknown)
    for (;;) {
        const StatusAnswer seen = session.status();
        if (seen.kind == StatusAnswer::NO_ANSWER) return end(WatchEnd::Lost, seen.text);
        if (!seen.ok()) return end(WatchEnd::Lost, "the service's reply to status is not a status text");
        // A service started since the first look knows nothing of the job
        // watched; its report of a job of the same number is another job's.
        if (service != 0 && seen.servedBy != 0 && seen.servedBy != service) {
            return end(WatchEnd::Lost, serviceReplaced(service, seen.servedBy));
        }
        st = seen.status;
        if (st.state == JobState::Free && identity.empty()) {
            return end(WatchEnd::NoJob, "the service has no job to watch");
        }
        if (identity.empty()) {
            identity = jobIdentity(st);
            service = seen.servedBy;
            if (const std::optional<JobReport> r = session.report()) jobNumber = r->job;
            // The limit the service holds the job to, and the sync that
            // owns it, if one does.
            const EchoAnswer echo = session.echo();
            maxRate = echo.ok() ? echo.maxRate : 0;
            if (const std::optional<LiveOwner> owner = ownerOfShown(session.socketPath(), seen, jobNumber)) {
                display.note(std::string(kProgram) + ": the job of pair " + owner->pair + " (tvxSyncCtl sync, pid " +
                             std::to_string(owner->pid) + (owner->stopped ? ", stopped" : "") + ")");
            }
        }
        if (st.state == JobState::Free || jobIdentity(st) != identity) {
            // Released between two looks: ended as the report says, when it
            // is the last job released.
            const std::optional<JobReport> r = jobNumber != 0 ? session.report() : std::nullopt;
            if (r && r->releasedJob == jobNumber && isFinal(r->releasedState)) {
                st = asReleased(summary.status, *r);
                took = {r->releasedStartTime, r->releasedEndTime};
                summary.haveReport = true;
                summary.noDigestSize = r->releasedNoDigestSize;
                summary.failedDigestCommands = r->releasedFailedDigestCommands;
                releasedEnd = true;
                break;
            }
            if (st.state == JobState::Free) return end(WatchEnd::Lost, "the job was released before it was seen to end");
            return end(WatchEnd::Lost, "the job was released and another one set up before it was seen to end");
        }
        summary.status = st;
        summary.haveStatus = true;
        if (isFinal(st.state)) break;
        meter.add(st.readLocalSize);
        if (st.state == JobState::Ready) {
            ProgressFigures f = jobFigures(st, jobStateName(st.state), -1, maxRate);
            f.extras = {{"waiting for the job to start", 5}};
            display.update(f);
        } else {
            ProgressFigures f = jobFigures(st, jobStateName(st.state), meter.mbPerSecond(), maxRate);
            const double watched = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            f.secondsLeft = left.at(watched, doneBytes(st), st.length);
            display.update(f);
        }
        if (interrupts.sleep(kPollMs) > 0) return end(WatchEnd::Interrupted);
    }
    summary.status = st;
    if (!releasedEnd) {
        const std::optional<JobReport> r = session.report();
        if (r && r->job == jobNumber && r->job != 0) {
            took = {r->startTime, r->endTime};
            summary.haveReport = true;
            summary.noDigestSize = r->noDigestSize;
            summary.failedDigestCommands = r->failedDigestCommands;
        }
    }
    display.finish(jobFigures(st, jobStateName(st.state), -1, maxRate));
    // The job's own time, from its start to its end as the report gives
    // them (never UsedSeconds, which stops early); unknown from a service
    // that keeps no times.
    summary.seconds = took.first > 0 && took.second >= took.first
                          ? static_cast<double>(took.second - took.first) / 1000
                          : -1;
    if (st.state == JobState::Completed) return end(WatchEnd::Completed);
    if (st.state == JobState::Failed) return end(WatchEnd::Failed);
    return end(WatchEnd::Aborted);
}
