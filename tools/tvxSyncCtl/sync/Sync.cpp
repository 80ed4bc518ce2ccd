#include "Sync.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "Checkpoint.h"
#include "CheckpointRecorder.h"
#include "Device.h"
#include "DiskChecks.h"
#include "DiskIdentity.h"
#include "Format.h"
#include "GuardedRequests.h"
#include "Interrupts.h"
#include "JobLog.h"
#include "JobOwner.h"
#include "JobProgress.h"
#include "Metrics.h"
#include "Notes.h"
#include "Probe.h"
#include "Program.h"
#include "RangeParts.h"
#include "ResumeRules.h"
#include "RunEnd.h"
#include "RunMetrics.h"
#include "ServiceJob.h"
#include "ServiceLog.h"
#include "ServiceSession.h"
#include "Verify.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often a running job's progress is recorded in the resume file.
const auto kCheckpointEvery = std::chrono::seconds(2);
// How often a busy service is asked again under --wait.
const int kWaitPollMs = 1000;

// Unix time in seconds, for the summary and the metrics.
double wallClock()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// How long the service's job has been seen ended and unreleased: the same
// job (its parameters and, where the service numbers its jobs, its number)
// in the same final state since this run first saw it so. Main thread only.
class EndedSighting {
public:
    // The job the service holds now, and its report (nothing when the
    // service gives none).
    std::optional<std::chrono::seconds> look(const JobStatus& st, const std::optional<JobReport>& report)
    {
        if (!isFinal(st.state)) {
            key_.clear();
            return std::nullopt;
        }
        const std::string key = jobIdentity(st) + jobStateName(st.state) + "\n" +
                                (report ? std::to_string(report->job) : std::string("-"));
        const Clock::time_point now = Clock::now();
        if (key != key_) {
            key_ = key;
            since_ = now;
        }
        return std::chrono::duration_cast<std::chrono::seconds>(now - since_);
    }
    // The grace begins again (a release that did not go through).
    void forget() { key_.clear(); }

private:
    std::string key_;  // "" while no ended job is seen
    Clock::time_point since_;
};

// One run of `sync`. Each step returns the run's exit status when the run
// ends there, nothing when it goes on. Main thread only.
class SyncRun {
public:
    SyncRun(const SyncOptions& o, Notes& display)
        : opt_(o),
          job_(o.job),
          session_(o.bound),
          display_(display),
          recorder_(o.resumeFile, &display_)
    {
        job_.maxRate = o.maxRate;  // the service holds the job to it
    }

    // The order of a run: prepare, decide where it begins, set up its job
    // or take over the one a killed run left, watch it, conclude; a range
    // of two parts goes on from the first part's end with the second's job.
    int run()
    {
        summary_.startTime = wallClock();
        std::string problem;
        if (!prepare(&problem)) return refuse(problem);
        if (auto end = decide()) return *end;
        warnOfOddCompareBlocks();

        interrupts_.install();
        signal(SIGPIPE, SIG_IGN);
        for (;;) {
            std::optional<HeldJobDecision> left;  // the job a killed run left, to take over
            if (auto end = setUpOrWait(&left)) return *end;
            // From here on the service holds this run's job. Where FILE lets it
            // begin is said of a job this run set up (one taken over says where
            // it began), once.
            if (!left && !startNote_.empty()) display_.note(startNote_);
            startNote_.clear();
            summary_.released = 0;
            if (auto end = left ? takeOver(*left) : startJob()) return *end;
            JobStatus st;
            if (auto end = watchJob(&st)) return *end;
            const Release released = closeJob(st);
            if (part_ + 1 == parts_.size() || st.state != JobState::Completed) return conclude(st, released);
            if (auto end = nextPart(st, released)) return *end;
        }
    }

    const RunRecord& record() const { return summary_; }
    bool printsSummary() const { return printSummary_; }

private:
    bool prepare(std::string* problem);
    std::optional<int> decide();
    void warnOfOddCompareBlocks();
    std::optional<int> setUpOrWait(std::optional<HeldJobDecision>* left);
    bool heldJob(HeldJob* held, EndedSighting* ended);
    void releaseAbandoned(const HeldJob& held, EndedSighting* ended);
    std::optional<int> takeOver(const HeldJobDecision& held);
    std::optional<int> startJob();
    std::optional<int> watchJob(JobStatus* st);
    Release closeJob(const JobStatus& st);
    std::optional<int> nextPart(const JobStatus& st, Release released);
    int conclude(const JobStatus& st, Release released);

    void startAt(uint64_t done);
    void watchPart(size_t part, uint64_t began, const JobParams& job);
    std::string lastSeen() const;
    int finish(RunEnding ending, bool print = true);
    int refuse(const std::string& message) { return finish(ending(RunOutcome::Refused, message, message), opt_.json); }
    int lost(const std::string& message) { return finish(ending(RunOutcome::Lost, message, message), opt_.json); }
    int releasedByAnother()
    {
        summary_.released = -1;
        return lost("the service no longer holds this job: another client released it before it ended");
    }
    void error(const std::string& message);

    const SyncOptions& opt_;
    JobParams range_;                // the sync's whole range
    std::vector<RangePart> parts_;   // its parts (rangeParts), each a job
    size_t part_ = 0;                // the part of the job this run watches
    JobParams job_;  // the job this run set up or took over (its maxRate: the one the service holds it to)
    JobRef ref_;     // that job as the service numbers it: what the run's requests act on
    OwnerLock owner_;  // this run's ownership of ref_ (JobOwner.h)
    JobRef held_;    // the job the service held at the last look while this run's set was refused
    bool tookOver_ = false;  // the job began before this run watched it
    std::string startNote_;  // where FILE lets the run begin, said once its own job is set up
    const ServiceSession session_;
    Notes& display_;  // the command line's display: progress and notes
    Interrupts interrupts_;
    CheckpointRecorder recorder_;  // --resume FILE: the whole range and how far it is done
    LogMark logMark_;              // where the service's log ended when start was sent
    RunRecord summary_;
    bool printSummary_ = true;  // set at the run's end (finish)
    bool abortSent_ = false;
    bool metricsRefused_ = false;  // the metrics file failed its check before the job
    double partSeconds_ = 0;       // the time of this run's jobs of the parts before the one watched
};

void SyncRun::error(const std::string& message)
{
    display_.breakLine();
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
}

// Paths, sizes and limits, checked before anything is sent.
bool SyncRun::prepare(std::string* problem)
{
    JobParams& s = job_;
    s.source = absolutePath(s.source);
    s.dest = absolutePath(s.dest);
    *problem = opt_.metricsFile.empty() ? "" : metricsFileProblem(opt_.metricsFile);
    // (A metrics file refused here is not written at the run's end either.)
    metricsRefused_ = !problem->empty();
    if (metricsRefused_) return false;
    *problem = pathProblem(s.source, "the source");
    if (problem->empty()) *problem = pathProblem(s.dest, "the destination");
    if (!problem->empty()) return false;

    DeviceInfo src, dst;
    if (!inspectDevice(s.source, &src, problem) || !inspectDevice(s.dest, &dst, problem)) return false;
    *problem = fitProblem(&s, opt_.lengthGiven, src, dst);
    if (!problem->empty()) return false;
    range_ = s;
    parts_ = rangeParts(range_, opt_.pastReach);
    // Each part is a job of its own, which the service must take.
    for (const RangePart& part : parts_) {
        *problem = brokenLimit(part.job, physicalMemory());
        if (!problem->empty()) return false;
        // The longest request the run may send: one that names the rate.
        const std::string request = setRequest(part.job, true);
        if (request.size() > kMaxRequestBytes) {
            *problem = "the set request would be " + std::to_string(request.size()) +
                       " bytes long, but the service reads at most 1023; use shorter paths";
            return false;
        }
    }
    *problem = destinationProblem(s.dest);
    if (!problem->empty()) return false;
    // The first part asks the storage server first (a whole copy of a range
    // that begins past the digests' reach asks nothing).
    *problem = sourceNodeProblem(parts_[0].job);
    return problem->empty();
}

// --resume: where in FILE's range this run begins, by the rules
// (resumeStart). FILE records this run's disks and starting point before
// any job exists: one that cannot be written is found now, not on the
// night it is needed.
std::optional<int> SyncRun::decide()
{
    if (opt_.resumeFile.empty()) {
        summary_.sourceOffset = job_.sourceOffset;
        summary_.destOffset = job_.destOffset;
        watchPart(0, 0, parts_[0].job);
        return std::nullopt;
    }
    // A configured pair's resume file goes to the state directory, made when
    // it is not there yet (its parent must be).
    if (opt_.resumeInStateDirectory) ::mkdir(stateDirectory().c_str(), 0755);
    std::string problem;
    if (!recorder_.identifyDisks(job_, &problem)) return refuse(problem);
    ResumeRequest request{opt_.resumeFile, job_, opt_.restart, recorder_.sourceDisk(), recorder_.destDisk()};
    // The block size of the whole copy past the digests' reach is one of
    // the sync's parameters too.
    if (parts_.back().pastReach) request.pastReachBlockSize = parts_.back().job.blockSize;
    const ResumeStart start = resumeStart(readResumeFile(opt_.resumeFile), request);
    if (start.kind == ResumeStart::REFUSE) return refuse(start.refusal);
    const std::string volatileFile = resumeFileWarning(opt_.resumeFile);
    if (!volatileFile.empty()) error(volatileFile);
    recorder_.begin(start.whole);
    summary_.resumeFile = opt_.resumeFile;
    summary_.wholeLength = start.whole.job.length;
    summary_.sourceOffset = start.whole.job.sourceOffset;
    summary_.destOffset = start.whole.job.destOffset;
    startAt(start.whole.done);
    startNote_ = start.note;
    recorder_.record(JobStatus(), false);
    if (!recorder_.error().empty()) return refuse("cannot keep the resume file: " + recorder_.error());
    return std::nullopt;
}

void SyncRun::warnOfOddCompareBlocks()
{
    if (!job_.microscan || job_.blockSize % 512 == 0) return;
    error("warning: --block-size " + std::to_string(job_.blockSize) +
          " is not a multiple of 512: the storage server's digests cover whole sectors, so no block can be found "
          "equal and every block is copied");
}

// This run's own job: the rest of the part of the whole range that holds
// `done`, from there.
void SyncRun::startAt(uint64_t done)
{
    const size_t part = partAt(parts_, done);
    watchPart(part, done, restOf(parts_[part].job, done - parts_[part].from));
    summary_.resumedAt = done;
}

// The job of part `part` that begins at `began` of the whole range,
// `job`, is the one this run watches (and records the points of) from here.
void SyncRun::watchPart(size_t part, uint64_t began, const JobParams& job)
{
    part_ = part;
    job_ = job;
    summary_.pastReach = parts_[part].pastReach;
    recorder_.watch({began, job_});
}

// Sets up this run's job, or finds the service's job to be this run's by
// the rules (decideHeldJob): one to take over (in *left), or one that has
// ended, released before this run's own is set up. A service that holds
// another job refuses the run, or under --wait is asked again every second
// (up to the bound) until it is free: the other job is only looked at,
// never touched (but for one that has ended and stays unreleased for the
// grace: releaseAbandoned), and who is waited for is said once, and once
// more when it has ended.
std::optional<int> SyncRun::setUpOrWait(std::optional<HeldJobDecision>* left)
{
    const Clock::time_point started = Clock::now();
    const SyncPlan plan{opt_.resumeFile, opt_.restart, recorder_.whole(), opt_.wait, opt_.endedJobGrace};
    std::string waitingFor;
    EndedSighting ended;
    for (;;) {
        const SetUp setUp = setUpJob(session_, job_, &owner_, opt_.pairName);
        if (setUp.kind == SetUp::SET_UP) {
            ref_ = setUp.job;
            return std::nullopt;
        }
        if (setUp.kind == SetUp::LOST) return lost(setUp.error);
        const std::string message = "the service refused the job: " + setUp.refusal.text;
        // The client has checked every value the service refuses before
        // set, but for the rate: a service of the command language's nine
        // options does not know --max-rate.
        if (setUp.refusal.refused(Refusal::BAD_PARAMETERS) && job_.maxRate != 0) {
            return refuse(message + " (a service that does not know --max-rate refuses it so: leave out "
                                    "--max-rate, or update tvxSyncSvc)");
        }
        HeldJob service;
        if (!setUp.refusal.refused(Refusal::NOT_FREE) || !heldJob(&service, &ended)) return refuse(message);
        const HeldJobDecision held = decideHeldJob(service, plan);
        if (held.kind == HeldJobDecision::TAKE_OVER) {
            *left = held;
            return std::nullopt;
        }
        if (held.kind == HeldJobDecision::RELEASE_ENDED) {
            std::string why;
            if (releaseJob(session_, held_, interrupts_, display_, &why) == Release::NOT_RELEASED) {
                return lost("the job this sync left in the service was not released: " + why);
            }
            display_.note(held.note);
            continue;
        }
        if (held.kind == HeldJobDecision::RELEASE_ABANDONED) {
            releaseAbandoned(service, &ended);
            continue;
        }
        if (!opt_.wait) return refuse(message + " (" + held.why + ")");
        if (opt_.waitBound.count() > 0 && Clock::now() - started >= opt_.waitBound) {
            return refuse(message + " (" + held.why + "); waited " + std::to_string(opt_.waitBound.count()) + " s");
        }
        const JobStatus& other = service.status;
        const std::string disks = other.value("SourceDisk") + " to " + other.value("DestinationDisk");
        const std::string whom = disks + (isFinal(other.state) ? " (ended)" : "");
        if (whom != waitingFor) {
            waitingFor = whom;
            error(waitingLine(service, plan));
        }
        interrupts_.sleep(kWaitPollMs);
        if (interrupts_.count() > 0) {
            return finish(ending(RunOutcome::Interrupted,
                                 "Interrupted while waiting for the service's other job (" + disks + ")"));
        }
    }
}

// The job the service holds, whether the service has FILE's disks open,
// and how long it has been seen ended.
bool SyncRun::heldJob(HeldJob* held, EndedSighting* ended)
{
    const StatusAnswer seen = session_.status();
    if (!seen.ok()) return false;
    held->status = seen.status;
    held_ = JobRef();
    held_.service = seen.servedBy;
    jobShown(seen.status, &held_.params);
    if (!opt_.resumeFile.empty()) {
        held->sourceOpen = openIn(seen.servedBy, recorder_.sourceDisk());
        held->destOpen = openIn(seen.servedBy, recorder_.destDisk());
    }
    // The job's number tells a job from another of the same parameters
    // set up after it.
    const std::optional<JobReport> report = session_.report();
    if (report) held_.number = report->job;
    held->seenEndedFor = ended->look(held->status, report);
    return true;
}

// A job that has ended and that nobody released within the grace: its
// outcome read (the status seen, and the report), said on standard error
// even with --quiet (a unit's journal keeps it), and the job released,
// only while the service still shows it ended. A release that does not go
// through gives it another grace.
void SyncRun::releaseAbandoned(const HeldJob& held, EndedSighting* ended)
{
    const std::optional<JobReport> report = session_.report();
    // A report of another job than the one seen (that one released, and one
    // of the same parameters set up and ended since): it has its own grace.
    if (ended->look(held.status, report) < held.seenEndedFor) return;
    std::string why;
    const Release released = releaseJob(session_, held_, interrupts_, display_, &why, true);
    if (released == Release::RELEASED) {
        error(abandonedJobReleased(held.status, report, *held.seenEndedFor));
        return;
    }
    ended->forget();
    if (released == Release::NOT_RELEASED) error("the service's other job, which has ended, was not released: " + why);
}

// Where the job was when this run last saw it, for a run that lost the
// service: how much of its range was done, and what FILE holds.
std::string SyncRun::lastSeen() const
{
    std::string seen = summary_.haveStatus ? "its job was last seen with " + formatBytes(doneBytes(summary_.status)) +
                                                 " of " + formatBytes(summary_.status.length) + " done"
                                           : "before the job's first status";
    if (!opt_.resumeFile.empty()) {
        seen += "; " + opt_.resumeFile + " holds the destination up to date to " +
                formatBytes(recorder_.whole().done) + " of " + formatBytes(recorder_.whole().job.length);
    }
    return seen;
}

// The service's job, by the rules a part of this sync, made this run's own:
// a job set up but never started is started, a paused one resumed.
std::optional<int> SyncRun::takeOver(const HeldJobDecision& held)
{
    std::string why;
    if (!ownJob(session_, held_, &owner_, opt_.pairName, &why)) return lost("cannot take over the job: " + why);
    ref_ = held_;
    watchPart(partAt(parts_, held.began), held.began, held.job);
    tookOver_ = true;
    // The limit shown and reckoned with is the one the service holds the
    // job to, not this run's --max-rate (which it did not set).
    const EchoAnswer echo = session_.echo();
    job_.maxRate = echo.ok() ? echo.maxRate : 0;
    summary_.resumedAt = held.began;
    summary_.tookOver = true;
    display_.note(held.note);
    switch (held.then) {
    case HeldJobDecision::START:
        display_.note(std::string(kProgram) + ": the job was set up but never started: starting it");
        return startJob();
    case HeldJobDecision::RESUME_IT:
        if (guardedResume(session_, ref_).answer.done()) {
            display_.note(std::string(kProgram) + ": the job was paused: resumed it");
        }
        return std::nullopt;
    case HeldJobDecision::WATCH: return std::nullopt;
    }
    return std::nullopt;
}

// Sends start; a job that does not start is released.
std::optional<int> SyncRun::startJob()
{
    const bool interruptedEarly = interrupts_.count() > 0;
    logMark_ = markJobLog();
    std::string cause;
    if (interruptedEarly) {
        cause = "interrupted before the job started";
    } else {
        const Guarded g = guardedStart(session_, ref_);
        const Answer& started = g.answer;
        if (g.kind == Guarded::OTHER_JOB) cause = "the service no longer holds the job: another client released it";
        if (g.kind == Guarded::NO_STATUS || g.kind == Guarded::NOT_LOCKED) cause = "could not start the job: " + g.why;
        if (g.kind == Guarded::SENT && started.kind == Answer::NO_ANSWER) cause = "could not start the job: " + started.text;
        if (g.kind == Guarded::SENT && started.kind == Answer::REFUSED) {
            cause = "the service refused to start the job: " + started.text;
        }
    }
    if (cause.empty()) return std::nullopt;
    std::string why;
    const Release released = releaseJob(session_, ref_, interrupts_, display_, &why);
    summary_.released = released == Release::RELEASED ? 1 : 0;
    if (released == Release::NOT_RELEASED) error("the job was not released: " + why);
    if (interruptedEarly) return finish(ending(RunOutcome::Interrupted, "Interrupted: " + cause));
    return finish(ending(RunOutcome::Lost, "Not started: " + cause, cause));
}

// Watches the job to its final state, in *st: shows its progress, turns an
// interrupt into an abort, and keeps the resume file up to date.
std::optional<int> SyncRun::watchJob(JobStatus* st)
{
    JobProgress progress(&display_, job_.maxRate);
    Clock::time_point nextCheckpoint = Clock::now() + kCheckpointEvery;
    int interruptsSeen = 0;
    for (;;) {
        std::string why;
        if (!jobStatus(session_, st, &why)) {
            // What the last status showed as written was handed to the
            // destination before the service went: flushed from here, it
            // counts.
            if (summary_.haveStatus) recorder_.record(summary_.status, false);
            return lost("lost the service while the job ran (" + lastSeen() + "): " + why +
                        "; the job may still be running (see tvxSyncCtl status)");
        }
        if (!isThisJob(*st, job_)) return releasedByAnother();
        summary_.status = *st;
        summary_.haveStatus = true;
        summary_.seconds = partSeconds_ + progress.seconds();
        // A job taken over ran before this run watched it: its time and
        // its speed are the service's.
        uint64_t used = 0;
        if (tookOver_ && parseSize(st->value("UsedSeconds"), &used)) {
            summary_.seconds = partSeconds_ + static_cast<double>(used);
            summary_.averageMBs = st->averageSpeed;
        }
        if (isFinal(st->state)) return std::nullopt;
        if (Clock::now() >= nextCheckpoint) {
            recorder_.record(*st, false);
            nextCheckpoint = Clock::now() + kCheckpointEvery;
        }
        progress.show(*st, abortSent_);

        const int interrupts = interrupts_.count();
        if (interrupts > interruptsSeen) {
            interruptsSeen = interrupts;
            if (abortSent_) {
                recorder_.record(*st, false);
                return finish(ending(RunOutcome::Interrupted,
                                     "Interrupted: stopped waiting for the aborted job to end; it was not released",
                                     "stopped waiting; the job was not released: run 'tvxSyncCtl release' once "
                                     "'tvxSyncCtl status' shows it has ended"));
            }
            const Guarded g = guardedAbort(session_, ref_);
            // Released, and maybe another job set up, since the status.
            if (g.kind == Guarded::OTHER_JOB) return releasedByAnother();
            const Answer& aborted = g.answer;
            if (g.kind != Guarded::SENT || aborted.kind == Answer::NO_ANSWER) {
                return lost("could not abort the job: " + (g.kind == Guarded::SENT ? aborted.text : g.why) +
                            "; it may still be running");
            }
            // "Incorrect state": the job ended between the status and the
            // abort; its final state is seen next.
            abortSent_ = true;
            display_.note(std::string(kProgram) +
                          ": interrupted: aborting the job and waiting for it to stop (interrupt again to stop "
                          "waiting)");
            continue;
        }
        interrupts_.sleep(progress.msUntilNextLook(*st));
    }
}

// A job that reached its final state `st`: its figures shown, its report
// read (while the service still holds it) and the job released.
Release SyncRun::closeJob(const JobStatus& st)
{
    display_.finish(jobFigures(st, jobStateName(st.state), -1, job_.maxRate));
    // The figures the status text does not carry, asked while the service
    // still holds the ended job (a service that does not know `report`
    // gives none). A run of two parts adds up both jobs'.
    const std::optional<JobReport> report = session_.report();
    if (report && report->job != 0) {
        summary_.haveReport = true;
        summary_.noDigestSize += report->noDigestSize;
        summary_.failedDigestCommands += report->failedDigestCommands;
    }
    std::string why;
    const Release released = releaseJob(session_, ref_, interrupts_, display_, &why);
    summary_.released = released == Release::RELEASED ? 1 : 0;
    if (released == Release::NOT_RELEASED) error("the job was not released: " + why);
    if (released == Release::GONE) display_.note(std::string(kProgram) + ": " + why);
    return released;
}

// The first part's job completed (`st`): FILE records the part's end, and
// the run goes on with the next part's job from there, unless an interrupt
// came (an abort too late to stop the job: the run is interrupted all the
// same, before the rest) or the job could not be released (the service
// would refuse the next one).
std::optional<int> SyncRun::nextPart(const JobStatus& st, Release released)
{
    recorder_.record(st, true);
    summary_.earlierPart = st;
    summary_.haveEarlierPart = true;
    summary_.haveStatus = false;  // the next job has none yet
    partSeconds_ = summary_.seconds;
    const RangePart& next = parts_[part_ + 1];
    const std::string rest = formatBytes(next.job.length) + " from source byte " +
                             std::to_string(next.job.sourceOffset);
    if (released == Release::NOT_RELEASED) {
        return finish(ending(RunOutcome::Lost,
                             "Lost: the job of the part up to the digests' reach was not released, so the rest (" +
                                 rest + ") was not copied"));
    }
    if (abortSent_ || interrupts_.count() > 0) {
        return finish(ending(RunOutcome::Interrupted, "Interrupted after the part up to the digests' reach; the rest (" +
                                                          rest + ") was not copied"));
    }
    // This run sets the next part's job up itself: its own limit, its own
    // pace.
    tookOver_ = false;
    summary_.averageMBs = -1;
    watchPart(part_ + 1, next.from, next.job);
    display_.note(std::string(kProgram) + ": the digests reach the first " + formatBytes(kDigestReach) +
                  " of the source: copying the rest (" + rest + ") whole, in blocks of " +
                  formatBytes(next.job.blockSize));
    return std::nullopt;
}

// The end of this run's last job (the last part's, or one that did not
// complete), which reached its final state `st` and was released
// (`released`): the job recorded in the resume file, the whole range
// verified when asked, and the run's end by its outcome (jobEnding).
int SyncRun::conclude(const JobStatus& st, Release released)
{
    recorder_.record(st, completeAtJobEnd(st.state));

    JobEnd end;
    end.state = st.state;
    end.abortSent = abortSent_;
    end.verify = opt_.verify;
    // Over the run's range (a range past the digests' reach takes two jobs).
    summary_.runLength = range_.length - summary_.resumedAt;
    const RunFigures figures = runFigures(summary_);
    end.done = formatBytes(figures.done) + " of " + formatBytes(figures.length);
    // Read after the release, which returns once every stage has ended: the
    // job's lines are all in the log by then.
    if (st.state == JobState::Failed) end.logged = lastCauseLine(logMark_);
    end.logPath = kServiceLogPath;
    if (verifies(st.state, abortSent_, opt_.verify)) {
        summary_.verified = true;
        // The whole range is what a resumed sync brought up to date, over
        // all its parts.
        summary_.verify = verifyRange(opt_.resumeFile.empty() ? range_ : recorder_.whole().job, &interrupts_,
                                      &display_);
        end.verified = &summary_.verify;
    }
    RunEnding ending = jobEnding(end);
    ending.releaseFailed = released == Release::NOT_RELEASED;
    return finish(ending);
}

// The run's end (endOfRun): the metrics file, the errors, and whether the
// summary is printed (not when `print` is false: a refusal or a lost
// service says its message on standard error, and gives the summary only
// with --json).
int SyncRun::finish(RunEnding ending, bool print)
{
    summary_.endTime = wallClock();
    // The run's range is the whole range from where it began, whichever of
    // its parts it got to.
    summary_.runLength = range_.length - summary_.resumedAt;
    if (parts_.size() > 1) summary_.pastReachBlockSize = parts_.back().job.blockSize;
    summary_.resumeError = recorder_.error();
    ending.resumeFile = opt_.resumeFile;
    ending.checkpointError = recorder_.error();
    auto summarise = [this](const RunEnd& end) {
        summary_.exitCode = end.exitStatus;
        summary_.result = outcomeName(end.outcome);
        summary_.message = end.message;
        return end;
    };
    RunEnd end = summarise(endOfRun(ending));
    std::string why;
    if (!opt_.metricsFile.empty() && !metricsRefused_ && !writeRunMetrics(opt_.metricsFile, opt_.pairName, summary_, &why)) {
        ending.metricsError = why;
        end = summarise(endOfRun(ending));
    }
    for (const std::string& line : end.errors) error(line);
    display_.breakLine();
    printSummary_ = print;
    return end.exitStatus;
}

}  // namespace

SyncResult runSync(const SyncOptions& options, Notes& notes)
{
    SyncRun run(options, notes);
    SyncResult result;
    result.exitStatus = run.run();
    result.record = run.record();
    result.printSummary = run.printsSummary();
    return result;
}
