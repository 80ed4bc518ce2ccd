#include "Sync.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "Checkpoint.h"
#include "ControlClient.h"
#include "Device.h"
#include "DiskChecks.h"
#include "Interrupts.h"
#include "JobLog.h"
#include "Progress.h"
#include "RateLimiter.h"
#include "Report.h"
#include "Replies.h"
#include "ServiceLog.h"
#include "StatusText.h"
#include "Verify.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kProgram[] = "tvxSyncCtl";

// How often the job's status is asked for while it runs (the rate limiter
// asks for its own times).
const int kPollMs = 200;
// How long a release refused because the job's stages are still stopping is
// retried. The service itself waits up to 2 s per release for them.
const auto kReleaseRetryFor = std::chrono::seconds(30);
const int kReleaseRetryMs = 500;
// How often a running job's progress is recorded in the resume file.
const auto kCheckpointEvery = std::chrono::seconds(2);
const uint64_t kSector = 512;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// How long until the job's range is done at its pace so far, in ms, between
// 1 and kPollMs: the run's clock stops when the final state is seen, so near
// the end the job is looked at when it should end, not a whole poll later.
// Before the first block is done there is no pace yet: a short job may be over
// within one poll, so the next look comes soon.
const int kFirstLookMs = 10;
int msUntilExpectedEnd(const JobStatus& st, double elapsed)
{
    if (st.readLocalSize == 0 || elapsed <= 0) return kFirstLookMs;
    if (st.readLocalSize >= st.length) return 1;
    double left = elapsed * static_cast<double>(st.length - st.readLocalSize) / static_cast<double>(st.readLocalSize);
    return std::max(1, std::min(kPollMs, static_cast<int>(left * 1000)));
}

// One run of `sync`. Main thread only.
class SyncRun {
public:
    explicit SyncRun(const SyncOptions& o)
        : opt_(o),
          job_(o.job),
          client_(kServiceSocketPath, o.bound),
          display_(ProgressDisplay::modeFor(STDERR_FILENO, o.quiet), STDERR_FILENO)
    {
    }

    int run();

private:
    enum ReleaseOutcome { RELEASED, GONE, NOT_RELEASED };

    bool setUp(std::string* reply);
    bool clearStaleCompareMode();
    bool readResume(std::string* problem, bool* nothingLeft);
    void startAt(uint64_t done);
    bool adoptServicesJob(const JobStatus& st);
    void checkpoint(const JobStatus& st, bool complete);
    int startJob();
    int watchJob(JobStatus* st);
    int conclude(const JobStatus& st);
    int refuse(const std::string& message);
    int lost(const std::string& message);
    bool prepare(std::string* problem);
    bool ask(const std::string& request, std::string* reply);
    bool fetchStatus(JobStatus* st);
    ReleaseOutcome releaseJob(std::string* why);
    int finish(int exitCode, const std::string& result, const std::string& message);
    void error(const std::string& message);

    const SyncOptions& opt_;
    JobParams job_;
    ControlClient client_;
    ProgressDisplay display_;
    Interrupts interrupts_;
    std::string lastError_;  // of the last failed ask()
    LogMark logMark_;        // where the service's log ended when start was sent
    Summary summary_;
    bool pausedByUs_ = false;  // the rate limit holds the job
    bool abortSent_ = false;

    // --resume: the whole range and how far it is recorded done; base_ is
    // where in it this run's job begins.
    Checkpoint whole_;
    uint64_t base_ = 0;
    bool savedOnce_ = false;
    int destFd_ = -1;  // the destination, open to flush it before a checkpoint
    bool flushWarned_ = false;
    bool saveWarned_ = false;

public:
    ~SyncRun()
    {
        if (destFd_ >= 0) ::close(destFd_);
    }
};

void SyncRun::error(const std::string& message)
{
    display_.breakLine();
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
}

int SyncRun::finish(int exitCode, const std::string& result, const std::string& message)
{
    summary_.exitCode = exitCode;
    summary_.result = result;
    summary_.message = message;
    display_.breakLine();
    printSummary(summary_, opt_.json);
    return exitCode;
}

// Before any job exists: the message on standard error, and with --json the
// summary too.
int SyncRun::refuse(const std::string& message)
{
    error(message);
    if (opt_.json) return finish(EXIT_REFUSED, "refused", message);
    return EXIT_REFUSED;
}

int SyncRun::lost(const std::string& message)
{
    error(message);
    if (opt_.json) return finish(EXIT_FAILED, "error", message);
    return EXIT_FAILED;
}

bool SyncRun::ask(const std::string& request, std::string* reply)
{
    std::string error;
    if (client_.exchange(request, reply, &error) == ControlClient::OK) return true;
    lastError_ = error;
    return false;
}

bool SyncRun::fetchStatus(JobStatus* st)
{
    std::string reply;
    if (!ask("status", &reply)) return false;
    if (!parseStatus(reply, st)) {
        lastError_ = "the service's reply to status is not a status text: " + reply.substr(0, 200);
        return false;
    }
    return true;
}

// Paths, sizes and limits, checked before anything is sent.
bool SyncRun::prepare(std::string* problem)
{
    JobParams& s = job_;
    s.source = absolutePath(s.source);
    s.dest = absolutePath(s.dest);
    *problem = pathProblem(s.source, "the source");
    if (problem->empty()) *problem = pathProblem(s.dest, "the destination");
    if (!problem->empty()) return false;

    DeviceInfo src, dst;
    if (!inspectDevice(s.source, &src, problem) || !inspectDevice(s.dest, &dst, problem)) return false;
    *problem = fitProblem(&s, opt_.lengthGiven, src, dst);
    if (!problem->empty()) return false;
    *problem = brokenLimit(s, physicalMemory());
    if (!problem->empty()) return false;
    std::string request = setRequest(s);
    if (request.size() > kMaxRequestBytes) {
        *problem = "the set request would be " + std::to_string(request.size()) +
                   " bytes long, but the service reads at most 1023; use shorter paths";
        return false;
    }
    *problem = destinationProblem(s.dest);
    if (!problem->empty()) return false;
    *problem = sourceNodeProblem(s);
    return problem->empty();
}

// Sends set and makes sure the service took the job as sent. False with the
// service's refusal in *reply, or with lastError_ set when the exchange
// failed or the service shows another job.
bool SyncRun::setUp(std::string* reply)
{
    lastError_.clear();
    if (!ask(setRequest(job_), reply)) return false;
    // A refused set leaves the values it parsed in the Free service, and no
    // option turns compare mode off again: after someone's refused
    // `set ... --microscan` a whole-copy job is set up in compare mode, or
    // refused when compare mode cannot take it (its blocks of 1 MiB). Only
    // release restores the defaults, and only a job that was set up can be
    // released.
    if (!reply->empty()) {
        if (job_.microscan || *reply != kBadParameters || !clearStaleCompareMode()) return false;
        if (!ask(setRequest(job_), reply) || !reply->empty()) return false;
    }
    JobStatus st;
    if (!fetchStatus(&st)) return false;
    if (isThisJob(st, job_)) return true;
    // Set up in compare mode: this run releases its own job and sets it up
    // once more.
    JobParams compare = job_;
    compare.microscan = true;
    if (st.state == "Ready" && !job_.microscan && isThisJob(st, compare)) {
        if (!ask("release", reply)) return false;
        if (reply->empty() && ask(setRequest(job_), reply) && reply->empty() && fetchStatus(&st) &&
            isThisJob(st, job_)) {
            return true;
        }
        if (!lastError_.empty()) return false;
    }
    lastError_ = "the service does not show the job that was set up (another client may have released it)";
    return false;
}

// When the Free service still shows compare mode: sets up the smallest
// compare-mode job on this run's disks and releases it, which restores the
// defaults. True when it did; false (nothing left set up) otherwise.
bool SyncRun::clearStaleCompareMode()
{
    JobStatus st;
    if (!fetchStatus(&st) || st.state != "Free" || !st.microscan) return false;
    JobParams least = job_;
    least.microscan = true;
    least.sourceOffset = least.destOffset = 0;
    least.length = least.blockSize = 512;
    least.blockCount = 1;
    std::string reply;
    if (!ask(setRequest(least), &reply) || !reply.empty()) return false;
    if (!fetchStatus(&st) || !isThisJob(st, least)) return false;
    return ask("release", &reply) && reply.empty();
}

SyncRun::ReleaseOutcome SyncRun::releaseJob(std::string* why)
{
    const Clock::time_point deadline = Clock::now() + kReleaseRetryFor;
    const int interruptsBefore = interrupts_.count();
    bool told = false;
    for (;;) {
        // Checked right before each release: a job that another client has
        // released (and maybe replaced) is not this run's to release.
        JobStatus st;
        if (!fetchStatus(&st)) {
            *why = lastError_;
            return NOT_RELEASED;
        }
        if (!isThisJob(st, job_)) {
            *why = "another client released the job first";
            return GONE;
        }
        if (st.state != "Ready" && !isFinalState(st.state)) {
            *why = "the job is " + st.state;
            return NOT_RELEASED;
        }
        std::string reply;
        if (!ask("release", &reply)) {
            *why = lastError_;
            return NOT_RELEASED;
        }
        if (reply.empty()) return RELEASED;
        if (reply != kStillStopping || Clock::now() >= deadline || interrupts_.count() != interruptsBefore) {
            *why = "the service answered the release with \"" + reply + "\"";
            return NOT_RELEASED;
        }
        if (!told) display_.note(std::string(kProgram) + ": the service is still stopping the job; retrying the release");
        told = true;
        interrupts_.sleep(kReleaseRetryMs);
    }
}

// --resume: the whole range's record. A missing file starts it afresh; one
// that records another sync is refused (unless --restart starts this one
// over in it); one that records this sync moves the job's range past what
// is done, or, when it is complete, leaves nothing to do.
bool SyncRun::readResume(std::string* problem, bool* nothingLeft)
{
    *nothingLeft = false;
    whole_.job = job_;
    whole_.done = 0;
    whole_.complete = false;
    Checkpoint found;
    bool missing = false;
    std::string why;
    if (!readCheckpoint(opt_.resumeFile, &found, &missing, &why)) {
        if (missing || opt_.restart) return true;
        *problem = why + "; give another --resume file, or --restart to start this sync over in it";
        return false;
    }
    const std::string differs = checkpointMismatch(found, job_);
    if (!differs.empty()) {
        if (opt_.restart) return true;
        *problem = opt_.resumeFile + " records another sync (" + differs +
                   "); give another --resume file, or --restart to start this sync over in it";
        return false;
    }
    if (opt_.restart) return true;
    if (found.complete) {
        whole_ = found;
        *nothingLeft = true;
        return true;
    }
    whole_.done = found.done;
    // Compare mode asks for digests of whole sectors: the job starts on one.
    if (job_.microscan) whole_.done -= whole_.done % kSector;
    return true;
}

// The job's range: what is left of the whole range.
void SyncRun::startAt(uint64_t done)
{
    base_ = done;
    job_.sourceOffset = whole_.job.sourceOffset + done;
    job_.destOffset = whole_.job.destOffset + done;
    job_.length = whole_.job.length - done;
    summary_.resumedAt = done;
}

// True when the service's job `st` is a part of the sync in the resume
// file that a run killed before its end left behind: the same disks, block
// size and mode, and the same end of the range from a start inside it. Then
// it becomes this run's job.
bool SyncRun::adoptServicesJob(const JobStatus& st)
{
    const JobParams& w = whole_.job;
    uint64_t srcOff = 0, dstOff = 0, blockSize = 0, count = 0, align = 0;
    if (!parseSize(st.value("SourceOffset"), &srcOff) || !parseSize(st.value("DestinationOffset"), &dstOff) ||
        !parseSize(st.value("BlockSize"), &blockSize) || !parseSize(st.value("BlockCount"), &count) ||
        !parseSize(st.value("AlignSize"), &align)) {
        return false;
    }
    if (st.value("SourceDisk") != w.source || st.value("DestinationDisk") != w.dest || blockSize != w.blockSize ||
        st.microscan != w.microscan || srcOff < w.sourceOffset || dstOff < w.destOffset ||
        srcOff - w.sourceOffset != dstOff - w.destOffset || srcOff + st.length != w.sourceOffset + w.length) {
        return false;
    }
    startAt(srcOff - w.sourceOffset);
    job_.blockCount = static_cast<uint32_t>(count);
    job_.alignSize = static_cast<uint32_t>(align);
    return isThisJob(st, job_);
}

// Records in the resume file how far the destination holds the source's
// data. Everything below the point recorded has passed the write stage (or,
// at `complete`, the job has ended Completed) and has been flushed to the
// destination from here before the file says so; a failed flush records
// nothing. Quiet on repeats of the same point.
void SyncRun::checkpoint(const JobStatus& st, bool complete)
{
    if (opt_.resumeFile.empty()) return;
    uint64_t done = base_ + (complete ? job_.length : writtenBelow(st.readLocalSize, job_.blockCount, job_.blockSize));
    if (done <= whole_.done && complete == whole_.complete && savedOnce_) return;
    if (done < whole_.done) done = whole_.done;
    if (destFd_ < 0) destFd_ = ::open(job_.dest.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (destFd_ < 0 || ::fsync(destFd_) != 0) {
        if (!flushWarned_) {
            display_.note(std::string(kProgram) + ": cannot flush " + job_.dest + " (" + std::strerror(errno) +
                          "): the resume file keeps its last point");
        }
        flushWarned_ = true;
        return;
    }
    Checkpoint next = whole_;
    next.done = done;
    next.complete = complete;
    std::string why;
    if (!writeCheckpoint(opt_.resumeFile, next, &why)) {
        if (!saveWarned_) display_.note(std::string(kProgram) + ": " + why);
        saveWarned_ = true;
        return;
    }
    whole_ = next;
    savedOnce_ = true;
}

// Sends start (and, under a rate limit, the first pause). EXIT_DONE when the
// job runs; else the run's end, the job released.
int SyncRun::startJob()
{
    std::string reply, why, cause;
    const bool interruptedEarly = interrupts_.count() > 0;
    logMark_ = markJobLog();
    if (interruptedEarly) {
        cause = "interrupted before the job started";
    } else if (!ask("start", &reply)) {
        cause = "could not start the job: " + lastError_;
    } else if (!reply.empty()) {
        cause = "the service refused to start the job: " + reply;
    }
    if (!cause.empty()) {
        ReleaseOutcome r = releaseJob(&why);
        summary_.released = r == RELEASED ? 1 : 0;
        if (r == NOT_RELEASED) error("the job was not released: " + why);
        if (interruptedEarly) return finish(EXIT_INTERRUPTED, "interrupted", "Interrupted: " + cause);
        error(cause);
        return finish(EXIT_FAILED, "error", "Not started: " + cause);
    }
    // Under a rate limit the job is held from its first moment: a fast job
    // would otherwise run far past its budget before the first look at it.
    if (opt_.maxRate > 0) {
        if (!ask("pause", &reply)) return lost("could not pause the job: " + lastError_);
        pausedByUs_ = reply.empty();  // "Incorrect state": it has already ended
    }
    return EXIT_DONE;
}

// Watches the job to its final state, in *st: shows its progress, keeps it
// under the rate limit, turns an interrupt into an abort, and keeps the
// resume file up to date. EXIT_DONE at the final state; else the run's end.
int SyncRun::watchJob(JobStatus* st)
{
    const Clock::time_point started = Clock::now();
    std::unique_ptr<RateLimiter> limiter;
    if (opt_.maxRate > 0) limiter.reset(new RateLimiter(opt_.maxRate, started));
    Clock::time_point nextCheckpoint = started + kCheckpointEvery;
    RateMeter meter;
    int interruptsSeen = 0;
    std::string reply;
    for (;;) {
        if (!fetchStatus(st)) {
            // What the last status showed as written was handed to the
            // destination before the service went: flushed from here, it
            // counts.
            if (summary_.haveStatus) checkpoint(summary_.status, false);
            return lost("lost the service while the job ran: " + lastError_ +
                        "; the job may still be running (see tvxSyncCtl status)");
        }
        if (!isThisJob(*st, job_)) {
            summary_.released = -1;
            return lost("the service no longer holds this job: another client released it before it ended");
        }
        summary_.status = *st;
        summary_.haveStatus = true;
        summary_.seconds = secondsSince(started);
        if (isFinalState(st->state)) return EXIT_DONE;
        if (Clock::now() >= nextCheckpoint) {
            checkpoint(*st, false);
            nextCheckpoint = Clock::now() + kCheckpointEvery;
        }
        // The service answers an own pause with Paused; the display keeps
        // saying Running, since the job is only being held to its rate.
        if (pausedByUs_ && st->state == "Running") pausedByUs_ = false;  // another client resumed it
        meter.add(st->readLocalSize);
        display_.update(jobFigures(*st, abortSent_ ? "Aborting" : (pausedByUs_ ? "Running" : st->state),
                                   meter.mbPerSecond(), opt_.maxRate));

        int interrupts = interrupts_.count();
        if (interrupts > interruptsSeen) {
            interruptsSeen = interrupts;
            if (abortSent_) {
                checkpoint(*st, false);
                error("stopped waiting; the job was not released: run 'tvxSyncCtl release' once 'tvxSyncCtl "
                      "status' shows it has ended");
                return finish(EXIT_INTERRUPTED, "interrupted",
                              "Interrupted: stopped waiting for the aborted job to end; it was not released");
            }
            if (!ask("abort", &reply)) {
                return lost("could not abort the job: " + lastError_ + "; it may still be running");
            }
            // "Incorrect state": the job ended between the status and the
            // abort; its final state is seen next.
            abortSent_ = true;
            pausedByUs_ = false;
            display_.note(std::string(kProgram) +
                          ": interrupted: aborting the job and waiting for it to stop (interrupt again to stop "
                          "waiting)");
            continue;
        }

        // Under a rate limit the limiter's own pace decides when to look.
        int sleepMs = limiter ? kPollMs : msUntilExpectedEnd(*st, secondsSince(started));
        // The limiter acts only on a job that runs or that it holds itself:
        // a pause by another client is left alone.
        if (limiter && !abortSent_ && (pausedByUs_ || st->state == "Running")) {
            switch (limiter->step(Clock::now(), st->readRemoteSize, pausedByUs_, &sleepMs)) {
            case RateLimiter::PAUSE:
                if (!ask("pause", &reply)) return lost("could not pause the job: " + lastError_);
                pausedByUs_ = reply.empty();  // "Incorrect state": it has just ended
                break;
            case RateLimiter::RESUME:
                if (!ask("resume", &reply)) return lost("could not resume the job: " + lastError_);
                pausedByUs_ = false;
                break;
            case RateLimiter::NONE: break;
            }
        }
        interrupts_.sleep(sleepMs);
    }
}

// The end of a job that reached its final state `st`: releases it, records
// it in the resume file, verifies it when asked, and reports.
int SyncRun::conclude(const JobStatus& st)
{
    std::string why;
    display_.finish(jobFigures(st, st.state, -1, opt_.maxRate));
    // The figures the status text does not carry, asked while the service
    // still holds the ended job (a service that does not know `report`
    // gives none).
    JobReport report;
    if (fetchReport(client_, &report) && report.job != 0) {
        summary_.haveReport = true;
        summary_.noDigestSize = report.noDigestSize;
        summary_.failedDigestCommands = report.failedDigestCommands;
    }
    ReleaseOutcome released = releaseJob(&why);
    summary_.released = released == RELEASED ? 1 : 0;
    if (released == NOT_RELEASED) error("the job was not released: " + why);
    if (released == GONE) display_.note(std::string(kProgram) + ": " + why);
    const bool releaseFailed = released == NOT_RELEASED;
    const bool completed = st.state == "Completed";
    // Completion is recorded once nothing is left to check: at once, or
    // after a verification that found the disks equal.
    checkpoint(st, completed && !opt_.verify);

    const std::string done = formatBytes(st.readLocalSize) + " of " + formatBytes(st.length);
    if (st.state == "Failed") {
        // Read after the release, which returns once every stage has ended:
        // the job's lines are all in the log by then.
        const std::string logged = lastCauseLine(logMark_);
        if (!logged.empty()) {
            error("the job failed after " + done + "; the service's log says: " + logged);
            return finish(EXIT_FAILED, "failed", "Failed after " + done + "; the service's log says: " + logged);
        }
        const std::string log = kServiceLogPath;
        error("the job failed after " + done + "; the service's log " + log +
              " says why (it is written only when it exists: touch " + log + ")");
        return finish(EXIT_FAILED, "failed", "Failed after " + done);
    }
    if (st.state == "Aborted") {
        if (abortSent_) {
            return finish(EXIT_INTERRUPTED, "interrupted",
                          "Interrupted: the job was aborted after " + done +
                              "; the destination is brought up to date only in part");
        }
        error("another client aborted the job");
        return finish(EXIT_FAILED, "aborted", "Aborted by another client after " + done);
    }
    // Completed.
    if (abortSent_) {
        if (opt_.verify) {
            return finish(EXIT_INTERRUPTED, "completed",
                          "Completed before the abort took effect; not verified, since it was interrupted");
        }
        return finish(releaseFailed ? EXIT_FAILED : EXIT_DONE, "completed",
                      "Completed before the abort took effect");
    }
    if (!opt_.verify) return finish(releaseFailed ? EXIT_FAILED : EXIT_DONE, "completed", "Completed");

    summary_.verified = true;
    // The whole range is what a resumed sync brought up to date.
    summary_.verify = verifyRange(opt_.resumeFile.empty() ? job_ : whole_.job, &interrupts_, &display_);
    switch (summary_.verify.outcome) {
    case VerifyResult::EQUAL:
        checkpoint(st, true);
        return finish(releaseFailed ? EXIT_FAILED : EXIT_DONE, "completed",
                      "Completed and verified: the destination equals the source");
    case VerifyResult::DIFFER:
        error("verification found " + std::to_string(summary_.verify.differingBlocks) +
              " blocks that differ between the source and the destination");
        return finish(EXIT_DIFFERS, "completed", "Completed, but verification found differences");
    case VerifyResult::INTERRUPTED:
        return finish(EXIT_INTERRUPTED, "completed", "Completed; verification interrupted");
    default:
        error("verification failed: " + summary_.verify.error);
        return finish(EXIT_FAILED, "completed", "Completed; verification failed");
    }
}

int SyncRun::run()
{
    std::string problem;
    if (!prepare(&problem)) return refuse(problem);
    bool nothingLeft = false;
    if (!opt_.resumeFile.empty()) {
        if (!readResume(&problem, &nothingLeft)) return refuse(problem);
        summary_.resumeFile = opt_.resumeFile;
        summary_.wholeLength = whole_.job.length;
        summary_.sourceOffset = whole_.job.sourceOffset;
        summary_.destOffset = whole_.job.destOffset;
        if (nothingLeft) {
            summary_.resumedAt = whole_.job.length;
            return finish(EXIT_DONE, "completed",
                          "Nothing left: " + opt_.resumeFile + " records that this sync was completed");
        }
        startAt(whole_.done);
        if (whole_.done > 0) {
            display_.note("resuming at " + formatBytes(whole_.done) + " of " + formatBytes(whole_.job.length));
        }
    } else {
        summary_.sourceOffset = job_.sourceOffset;
        summary_.destOffset = job_.destOffset;
    }
    if (job_.microscan && job_.blockSize % 512 != 0) {
        error("warning: --block-size " + std::to_string(job_.blockSize) +
              " is not a multiple of 512: the storage server's digests cover whole sectors, so no block can be "
              "found equal and every block is copied");
    }

    interrupts_.install();
    signal(SIGPIPE, SIG_IGN);

    std::string reply;
    bool adopted = false;
    if (!setUp(&reply)) {
        if (!lastError_.empty()) return lost(lastError_);
        // A run with the same resume file takes over the job that a run
        // killed before its end left behind.
        JobStatus st;
        if (reply == kNotFree && !opt_.resumeFile.empty() && fetchStatus(&st) && adoptServicesJob(st)) {
            adopted = true;
            display_.note("taking over the service's job of this sync, which began at " + formatBytes(base_) +
                          " of " + formatBytes(whole_.job.length));
            if (st.state == "Paused" && ask("resume", &reply) && reply.empty()) {
                display_.note(std::string(kProgram) + ": the job was paused: resumed it");
            }
        } else {
            std::string message = "the service refused the job: " + reply;
            if (reply == kNotFree) message += " (another job holds it; see tvxSyncCtl status)";
            return refuse(message);
        }
    }
    // From here on the service holds this run's job.
    summary_.released = 0;
    checkpoint(JobStatus(), false);
    if (!adopted) {
        int ended = startJob();
        if (ended != EXIT_DONE) return ended;
    }
    JobStatus st;
    int ended = watchJob(&st);
    if (ended != EXIT_DONE) return ended;
    return conclude(st);
}

}  // namespace

int runSync(const SyncOptions& options)
{
    SyncRun run(options);
    return run.run();
}

