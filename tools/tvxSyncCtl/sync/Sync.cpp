#include "Sync.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Checkpoint.h"
#include "ControlClient.h"
#include "Device.h"
#include "DiskChecks.h"
#include "DiskIdentity.h"
#include "Interrupts.h"
#include "JobLog.h"
#include "Metrics.h"
#include "Progress.h"
#include "Report.h"
#include "Replies.h"
#include "ServiceLog.h"
#include "StatusText.h"
#include "SyncCommand.h"
#include "Verify.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kProgram[] = "tvxSyncCtl";

// How often the job's status is asked for while it runs.
const int kPollMs = 200;
// How long a release refused because the job's stages are still stopping is
// retried. The service itself waits up to 2 s per release for them.
const auto kReleaseRetryFor = std::chrono::seconds(30);
const int kReleaseRetryMs = 500;
// How often a running job's progress is recorded in the resume file.
const auto kCheckpointEvery = std::chrono::seconds(2);
const uint64_t kSector = 512;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Unix time in seconds, for the summary and the metrics.
double wallClock()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// How often a busy service is asked again under --wait.
const int kWaitPollMs = 1000;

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
        job_.maxRate = o.maxRate;  // the service holds the job to it
    }

    int run();

private:
    enum ReleaseOutcome { RELEASED, GONE, NOT_RELEASED };

    bool setUp(std::string* reply);
    bool clearStaleCompareMode();
    bool identifyDisks(std::string* problem);
    bool readResume(std::string* problem);
    void startAt(uint64_t done);
    bool adoptServicesJob(const JobStatus& st, std::string* why);
    bool stillNamesTheDisks(std::string* why) const;
    void checkpoint(const JobStatus& st, bool complete);
    void checkpointFailed(const std::string& why);
    int takeOver(const JobStatus& st);
    int startJob();
    int watchJob(JobStatus* st);
    int conclude(const JobStatus& st);
    int refuse(const std::string& message);
    int lost(const std::string& message);
    int setUpOrWait(JobStatus* held, bool* adopted);
    void recordMetrics();
    bool prepare(std::string* problem);
    bool ask(const std::string& request, std::string* reply);
    bool fetchStatus(JobStatus* st);
    ReleaseOutcome releaseJob(std::string* why);
    int finish(int exitCode, const std::string& result, const std::string& message, bool print = true);
    void error(const std::string& message);

    const SyncOptions& opt_;
    JobParams job_;
    ControlClient client_;
    ProgressDisplay display_;
    Interrupts interrupts_;
    std::string lastError_;  // of the last failed ask()
    LogMark logMark_;        // where the service's log ended when start was sent
    Summary summary_;
    bool abortSent_ = false;

    // --resume: the whole range, how far it is recorded done, and the disks
    // it was done on; base_ is where in it this run's job begins.
    Checkpoint whole_;
    uint64_t base_ = 0;
    bool savedOnce_ = false;
    int destFd_ = -1;  // the destination identified, open to flush it before a checkpoint
    std::string checkpointError_;  // why the last point could not be recorded; "" when it was
    bool destUntrusted_ = false;   // a flush failed, or a path moved: no more points this run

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

// The run's end: the summary (printed unless `print` is false), and the
// metrics file. A resume file left behind the job (its last point not
// recorded) makes the run an error whatever became of the job: the file is
// what the next run relies on; so does a metrics file that could not be
// written, which a monitoring system relies on.
int SyncRun::finish(int exitCode, const std::string& result, const std::string& message, bool print)
{
    summary_.endTime = wallClock();
    summary_.resumeError = checkpointError_;
    std::string said = message;
    // (A refusal for the file's sake has said so already.)
    if (!checkpointError_.empty() && exitCode != EXIT_REFUSED) {
        error("the resume file " + opt_.resumeFile + " does not record how far this run got: " + checkpointError_);
        said += "; the resume file was not kept up to date: " + checkpointError_;
        if (exitCode == EXIT_DONE) exitCode = EXIT_FAILED;
    }
    summary_.exitCode = exitCode;
    summary_.result = result;
    summary_.message = said;
    recordMetrics();
    display_.breakLine();
    if (print) printSummary(summary_, opt_.json);
    return summary_.exitCode;
}

// --metrics-file: the run as a monitoring system reads it. A file that
// cannot be written turns a success into exit status 1.
void SyncRun::recordMetrics()
{
    if (opt_.metricsFile.empty()) return;
    RunRecord run;
    run.pair = opt_.pairName;
    run.result = summary_.result;
    run.exitCode = summary_.exitCode;
    run.start = summary_.startTime;
    run.end = summary_.endTime;
    if (summary_.haveStatus) {
        run.equalBytes = summary_.status.sameDataSize;
        run.copiedBytes = summary_.status.writeLocalSize;
    }
    run.copiedWithoutDigestBytes = summary_.noDigestSize;
    run.resumeOffset = summary_.resumedAt;
    std::string why;
    if (writeMetrics(opt_.metricsFile, run, &why)) return;
    error(why);
    summary_.message += "; " + why;
    if (summary_.exitCode == EXIT_DONE) summary_.exitCode = EXIT_FAILED;
}

// Before any job exists: the message on standard error, and with --json the
// summary too.
int SyncRun::refuse(const std::string& message)
{
    error(message);
    return finish(EXIT_REFUSED, "refused", message, opt_.json);
}

int SyncRun::lost(const std::string& message)
{
    error(message);
    return finish(EXIT_FAILED, "error", message, opt_.json);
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

// --resume: the identities of the two disks the paths name now (see
// DiskIdentity). The destination stays open: it is what a checkpoint
// flushes, so the flush reaches the disk identified even if the path is
// pointed elsewhere meanwhile.
bool SyncRun::identifyDisks(std::string* problem)
{
    std::string why;
    int fd = ::open(job_.source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 || !identifyDisk(fd, &whole_.sourceDisk, &why)) {
        *problem = "cannot identify the source " + job_.source + ": " + (fd < 0 ? std::strerror(errno) : why);
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    destFd_ = ::open(job_.dest.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (destFd_ < 0 || !identifyDisk(destFd_, &whole_.destDisk, &why)) {
        *problem = "cannot identify the destination " + job_.dest + ": " + (destFd_ < 0 ? std::strerror(errno) : why);
        return false;
    }
    return true;
}

// --resume: where in the whole range this run begins. A FILE's point is
// relied on only when everything it records still holds:
//  - no FILE: the sync begins at 0;
//  - a damaged FILE, or one that records another sync (other parameters, or
//    paths that now name other disks): refused, unless --restart, which
//    starts this sync over in it at 0;
//  - a FILE written before the disks' identities were kept (version 1):
//    nothing says its point was made on these disks, so a new pass from 0;
//  - a FILE that records a completed sync: a new pass from 0; the source may
//    have changed since, and a rerun brings the destination up to date;
//  - otherwise the point it records (on a sector in compare mode).
// The identities kept from here on are the ones of the disks named now.
bool SyncRun::readResume(std::string* problem)
{
    const std::string restartHint = "; give another --resume file, or --restart to start this sync over in it";
    whole_.job = job_;
    whole_.done = 0;
    whole_.complete = false;
    Checkpoint found;
    bool missing = false;
    std::string why;
    if (!readCheckpoint(opt_.resumeFile, &found, &missing, &why)) {
        if (missing || opt_.restart) return true;
        *problem = why + restartHint;
        return false;
    }
    if (opt_.restart) return true;
    const std::string differs = checkpointMismatch(found, job_);
    if (!differs.empty()) {
        *problem = opt_.resumeFile + " records another sync (" + differs + ")" + restartHint;
        return false;
    }
    if (!found.identified) {
        display_.note(std::string(kProgram) + ": " + opt_.resumeFile +
                      " was written by an older tvxSyncCtl that did not record which disks it was made on: "
                      "starting a new pass over the whole range");
        return true;
    }
    const std::pair<const char*, std::pair<const DiskIdentity*, const DiskIdentity*>> disks[] = {
        {"source", {&found.sourceDisk, &whole_.sourceDisk}}, {"destination", {&found.destDisk, &whole_.destDisk}}};
    for (const auto& d : disks) {
        const std::string change = identityDifference(*d.second.first, *d.second.second);
        if (!change.empty()) {
            const std::string& path = d.first[0] == 's' ? job_.source : job_.dest;
            *problem = path + " is no longer the " + d.first + " disk that " + opt_.resumeFile + " records (" + change +
                       "; recorded: " + d.second.first->describe() + "; now: " + d.second.second->describe() + ")" +
                       restartHint;
            return false;
        }
    }
    if (found.complete) {
        display_.note(std::string(kProgram) + ": " + opt_.resumeFile +
                      " records a completed sync: starting a new pass over the whole range");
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

// Whether the service's job `st` may become this run's job: the part of
// this sync that a run killed before its end left behind. It may when
//  - it is a job of the same disks, block size and mode that ends where the
//    whole range ends and began inside it, and
//  - it began at or below the point this run starts from (whole_.done):
//    everything below its start is then durable already, and what it writes
//    from its start on counts as this sync's, from its start only.
// A job that began past the point would leave the bytes between unwritten,
// whoever set it up: it is refused, never adopted. --restart takes nothing
// over. False with *why naming the job when it may not.
bool SyncRun::adoptServicesJob(const JobStatus& st, std::string* why)
{
    const std::string holds = "the service holds another job (" + st.value("SourceDisk") + " from byte " +
                              st.value("SourceOffset") + " to " + st.value("DestinationDisk") + " from byte " +
                              st.value("DestinationOffset") + ", " + st.value("Length") + " bytes, " + st.state + ")";
    *why = holds + "; see tvxSyncCtl status";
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
    const uint64_t began = srcOff - w.sourceOffset;
    if (opt_.restart) {
        *why = holds + ", a part of this sync that began at " + formatBytes(began) +
               "; --restart never takes a job over: let it end and release it (tvxSyncCtl release), or abort it "
               "(tvxSyncCtl abort, then release), and run this again";
        return false;
    }
    if (began > whole_.done) {
        *why = holds + ", which began at " + formatBytes(began) + " of this sync's range, past the point " +
               opt_.resumeFile + " holds (" + formatBytes(whole_.done) +
               "): taking it over would leave the bytes between unwritten; let it end and release it (tvxSyncCtl "
               "release), or abort it (tvxSyncCtl abort, then release), and run this again";
        return false;
    }
    // Its paths are this sync's, but the service opened them when the job
    // started: a job that runs must have the very disks identified now open
    // (a link pointed elsewhere since would make its points another disk's).
    // A job that has ended has nothing open any more: it is released after
    // its outcome is read and counts for nothing (setUpOrWait). One never
    // started opens the paths when it starts.
    if (st.state == "Running" || st.state == "Paused") {
        pid_t service = 0;
        std::string reply, error;
        if (client_.exchange("status", &reply, &error, &service) != ControlClient::OK ||
            !openIn(service, whole_.sourceDisk) || !openIn(service, whole_.destDisk)) {
            *why = holds + ", a part of this sync whose disks the service does not have open as the ones " +
                   opt_.resumeFile + " names (" + (error.empty() ? "a path may name another disk since it began"
                                                                 : error) +
                   "); let it end and release it (tvxSyncCtl release), or abort it (tvxSyncCtl abort, then "
                   "release), and run this again";
            return false;
        }
    }
    const JobParams mine = job_;
    startAt(began);
    job_.blockCount = static_cast<uint32_t>(count);
    job_.alignSize = static_cast<uint32_t>(align);
    if (isThisJob(st, job_)) return true;
    job_ = mine;
    startAt(whole_.done);
    return false;
}

// Whether the paths still name the disks identified at the start: a point is
// recorded only for the disks the resume file names.
bool SyncRun::stillNamesTheDisks(std::string* why) const
{
    const std::pair<const std::string*, const DiskIdentity*> disks[] = {{&job_.source, &whole_.sourceDisk},
                                                                         {&job_.dest, &whole_.destDisk}};
    for (const auto& d : disks) {
        std::string error;
        DiskIdentity now;
        int fd = ::open(d.first->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        const bool known = fd >= 0 && identifyDisk(fd, &now, &error);
        if (fd >= 0) ::close(fd);
        const std::string change = known ? identityDifference(*d.second, now) : "it cannot be opened";
        if (!change.empty()) {
            *why = *d.first + " no longer names the disk this sync began on (" + change + ")";
            return false;
        }
    }
    return true;
}

// Records in the resume file how far the destination holds the source's
// data. Everything below the point recorded has passed the write stage (or,
// at `complete`, the job has ended Completed) and has been flushed to the
// destination from here before the file says so. Quiet on repeats of the
// same point.
//
// A failed flush ends the recording for this run: the kernel reports a lost
// write-back once, so a later flush that succeeds says nothing of the pages
// lost before it. So does a path that no longer names the disk identified.
// A resume file that cannot be written is tried again at the next point.
void SyncRun::checkpoint(const JobStatus& st, bool complete)
{
    if (opt_.resumeFile.empty() || destUntrusted_) return;
    uint64_t done = base_ + (complete ? job_.length : writtenBelow(st.readLocalSize, job_.blockCount, job_.blockSize));
    if (done <= whole_.done && complete == whole_.complete && savedOnce_) return;
    if (done < whole_.done) done = whole_.done;
    std::string why;
    if (!stillNamesTheDisks(&why)) {
        destUntrusted_ = true;
        return checkpointFailed(why);
    }
    if (::fsync(destFd_) != 0) {
        destUntrusted_ = true;
        return checkpointFailed("cannot flush " + job_.dest + " (" + std::strerror(errno) + ")");
    }
    Checkpoint next = whole_;
    next.done = done;
    next.complete = complete;
    if (!writeCheckpoint(opt_.resumeFile, next, &why)) return checkpointFailed(why);
    checkpointError_.clear();
    whole_ = next;
    savedOnce_ = true;
}

// A point that could not be recorded: the resume file keeps its last one.
// Said as it happens (once); the run's end reports it as an error.
void SyncRun::checkpointFailed(const std::string& why)
{
    if (checkpointError_.empty()) {
        display_.note(std::string(kProgram) + ": " + why + ": " + opt_.resumeFile + " keeps its last point");
    }
    checkpointError_ = why;
}

// Sends start. EXIT_DONE when the job runs; else the run's end, the job
// released.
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
    return EXIT_DONE;
}

// Watches the job to its final state, in *st: shows its progress, turns an
// interrupt into an abort, and keeps the resume file up to date. EXIT_DONE
// at the final state; else the run's end.
int SyncRun::watchJob(JobStatus* st)
{
    const Clock::time_point started = Clock::now();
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
        meter.add(st->readLocalSize);
        display_.update(jobFigures(*st, abortSent_ ? "Aborting" : st->state, meter.mbPerSecond(), opt_.maxRate));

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
            display_.note(std::string(kProgram) +
                          ": interrupted: aborting the job and waiting for it to stop (interrupt again to stop "
                          "waiting)");
            continue;
        }

        interrupts_.sleep(msUntilExpectedEnd(*st, secondsSince(started)));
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

// Sets up this run's job, or adopts the service's job by adoptServicesJob's
// rules (*adopted, with its status in *held). A service that holds another
// job refuses the run, or under --wait is asked again every second (up to
// the bound) until it is free: the other job is only looked at, never
// touched, and who is waited for is said once. EXIT_DONE when the service
// holds this run's job; else the run's end.
int SyncRun::setUpOrWait(JobStatus* held, bool* adopted)
{
    const Clock::time_point started = Clock::now();
    std::string waitingFor;
    for (;;) {
        std::string reply;
        if (setUp(&reply)) return EXIT_DONE;
        if (!lastError_.empty()) return lost(lastError_);
        const std::string message = "the service refused the job: " + reply;
        if (reply != kNotFree || !fetchStatus(held)) return refuse(message);
        // A run with the same resume file takes over the job that a run
        // killed before its end left behind.
        std::string why;
        const JobParams mine = job_;
        *adopted = !opt_.resumeFile.empty() && adoptServicesJob(*held, &why);
        if (*adopted && isFinalState(held->state)) {
            // Ended: read, released, and this run's own job from the point
            // the file holds.
            ReleaseOutcome r = releaseJob(&why);
            job_ = mine;
            startAt(whole_.done);
            *adopted = false;
            if (r == NOT_RELEASED) return lost("the job this sync left in the service was not released: " + why);
            display_.note(std::string(kProgram) + ": the service's job of this sync had ended (" + held->state +
                          "): released it");
            continue;
        }
        if (*adopted) return EXIT_DONE;
        if (!opt_.wait) return refuse(message + " (" + why + ")");
        if (opt_.waitBound.count() > 0 && Clock::now() - started >= opt_.waitBound) {
            return refuse(message + " (" + why + "); waited " + std::to_string(opt_.waitBound.count()) + " s");
        }
        const std::string other = held->value("SourceDisk") + " to " + held->value("DestinationDisk");
        if (other != waitingFor) {
            waitingFor = other;
            error("waiting for the service's other job (" + other + ", " + held->state +
                  ") to end and be released");
        }
        interrupts_.sleep(kWaitPollMs);
        if (interrupts_.count() > 0) {
            return finish(EXIT_INTERRUPTED, "interrupted",
                          "Interrupted while waiting for the service's other job (" + other + ")");
        }
    }
}

// The service's job `st`, adopted by adoptServicesJob, made this run's own:
// a job set up but never started is started, a paused one resumed; one that
// has ended is concluded (released) once watchJob has read its outcome.
// EXIT_DONE when it is now watched; else the run's end.
int SyncRun::takeOver(const JobStatus& st)
{
    display_.note("taking over the service's job of this sync, which began at " + formatBytes(base_) + " of " +
                  formatBytes(whole_.job.length));
    std::string reply;
    if (st.state == "Ready") {
        display_.note(std::string(kProgram) + ": the job was set up but never started: starting it");
        return startJob();
    }
    if (st.state == "Paused" && ask("resume", &reply) && reply.empty()) {
        display_.note(std::string(kProgram) + ": the job was paused: resumed it");
    }
    return EXIT_DONE;
}

int SyncRun::run()
{
    summary_.startTime = wallClock();
    std::string problem;
    if (!prepare(&problem)) return refuse(problem);
    if (!opt_.resumeFile.empty()) {
        // A configured pair's resume file goes to the state directory, made
        // when it is not there yet (its parent must be).
        if (opt_.resumeInStateDirectory) ::mkdir(stateDirectory().c_str(), 0755);
        if (!identifyDisks(&problem) || !readResume(&problem)) return refuse(problem);
        summary_.resumeFile = opt_.resumeFile;
        summary_.wholeLength = whole_.job.length;
        summary_.sourceOffset = whole_.job.sourceOffset;
        summary_.destOffset = whole_.job.destOffset;
        startAt(whole_.done);
        if (whole_.done > 0) {
            display_.note("resuming at " + formatBytes(whole_.done) + " of " + formatBytes(whole_.job.length));
        }
        // The file records this run's disks and starting point before any
        // job exists: one that cannot be written is found now, not on the
        // night it is needed.
        checkpoint(JobStatus(), false);
        if (!checkpointError_.empty()) return refuse("cannot keep the resume file: " + checkpointError_);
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

    bool adopted = false;
    JobStatus st;
    int ended = setUpOrWait(&st, &adopted);
    if (ended != EXIT_DONE) return ended;
    // From here on the service holds this run's job.
    summary_.released = 0;
    ended = adopted ? takeOver(st) : startJob();
    if (ended != EXIT_DONE) return ended;
    ended = watchJob(&st);
    if (ended != EXIT_DONE) return ended;
    return conclude(st);
}

}  // namespace

int runSync(const SyncOptions& options)
{
    SyncRun run(options);
    return run.run();
}

