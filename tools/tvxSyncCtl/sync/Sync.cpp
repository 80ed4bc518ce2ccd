#include "Sync.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "Checkpoint.h"
#include "CheckpointRecorder.h"
#include "Device.h"
#include "DiskChecks.h"
#include "DiskIdentity.h"
#include "EndedSighting.h"
#include "Heartbeat.h"
#include "Format.h"
#include "GuardedRequests.h"
#include "Interrupts.h"
#include "JobEndStep.h"
#include "JobLog.h"
#include "JobOwner.h"
#include "JobProgress.h"
#include "JobTime.h"
#include "Metrics.h"
#include "Notes.h"
#include "OutcomeHandOff.h"
#include "Probe.h"
#include "Program.h"
#include "RangeParts.h"
#include "ResumeRules.h"
#include "RunEnd.h"
#include "RunMetrics.h"
#include "RunState.h"
#include "ServiceJob.h"
#include "ServiceLog.h"
#include "ServiceSession.h"
#include "SetUpStep.h"
#include "Verify.h"
#include "WallClock.h"
#include "WatchStep.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often a busy service is asked again under --wait.
const int kWaitPollMs = 1000;

// One run of `sync`. The decisions are the steps' (ResumeRules, SetUpStep,
// WatchStep, RunEnd): the run sends the requests, sleeps, writes the files,
// and passes the steps what it saw and when. Each part of the run returns
// the run's exit status when the run ends there, nothing when it goes on.
// Main thread only.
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
    // or take over the one a killed run left, watch it, and end; a range of
    // two parts goes on from the first part's end with the second's job.
    int run()
    {
        run_.startTime = unixNow();
        std::string problem;
        if (!prepare(&problem)) return endWith(errorEnding(RunOutcome::Refused, problem));
        if (auto end = decide()) return *end;
        warnOfOddCompareBlocks();

        interrupts_.install();
        signal(SIGPIPE, SIG_IGN);
        // Only now, with the interrupts the run's own: one that ended the
        // client during its checks would leave a run in progress behind.
        startHeartbeat();
        for (;;) {
            std::optional<HeldJobDecision> left;  // the job a killed run left, to take over
            if (auto end = setUpOrWait(&left)) return *end;
            // From here on the service holds this run's job. Where FILE lets it
            // begin is said of a job this run set up (one taken over says where
            // it began), once.
            if (!left && !startNote_.empty()) display_.note(startNote_);
            startNote_.clear();
            run_.released = 0;
            if (auto end = left ? takeOver(*left) : startJob()) return *end;
            Watched watched = Watched::ENDED;
            if (auto end = watchJob(left.has_value(), &watched)) return *end;
            if (watched == Watched::SERVICE_GONE) {
                goOnFromFile();
                continue;
            }
            const JobStatus st = *run_.last;
            const Release released = watched == Watched::HANDED_OVER ? handedOver(st) : closeJob(st);
            const bool tookOutcome = left && left->then == HeldJobDecision::TAKE_OUTCOME;
            switch (afterJobEnded(st.state, released, tookOutcome, part_ + 1 == parts_.size())) {
            case AfterJob::LAST_JOB: return endWith(lastJobEnding(st, released));
            case AfterJob::GO_ON_FROM_FILE:
                recorder_.record(st, false);
                goOnFromFile();
                continue;
            case AfterJob::PART_ENDED:
                if (auto end = nextPart(st, released)) return *end;
                continue;
            }
        }
    }

    // The run's record, once it has ended, and whether it is printed.
    const RunRecord& record() const { return record_; }
    bool printsSummary() const { return printSummary_; }

private:
    // How the watch of a job ended, when the run goes on.
    enum class Watched {
        ENDED,         // the job reached its final state
        HANDED_OVER,   // another client released it once it had ended, handing its outcome over
        SERVICE_GONE,  // the service went away (restarted): the run goes on from FILE's point
    };

    bool prepare(std::string* problem);
    std::optional<int> decide();
    void warnOfOddCompareBlocks();
    void startHeartbeat();
    std::optional<int> setUpOrWait(std::optional<HeldJobDecision>* left);
    HeldJob heldJob(const StatusAnswer& seen, EndedSighting* ended);
    void releaseAbandoned(const HeldJob& held, const HeldJobDecision& decision, EndedSighting* ended);
    std::optional<int> takeOver(const HeldJobDecision& held);
    void passBeganWithTakenOverJob();
    std::optional<int> startJob();
    std::optional<int> watchJob(bool takenOver, Watched* watched);
    Release handedOver(const JobStatus& st);
    Release closeJob(const JobStatus& st);
    WatchDecision jobGone();
    void addReport(const std::optional<JobReport>& report);
    void timeTakenOver(const std::optional<JobReport>& report);
    std::optional<int> nextPart(const JobStatus& st, Release released);
    void goOnFromFile();
    Ending lastJobEnding(const JobStatus& st, Release released);

    void startAt(uint64_t done);
    void watchPart(size_t part, uint64_t began, const JobParams& job);
    RunRange runRange() const;
    void live(bool waiting);
    int endWith(Ending ending);
    void error(const std::string& message);

    const SyncOptions& opt_;
    JobParams range_;                // the sync's whole range
    std::vector<RangePart> parts_;   // its parts (rangeParts), each a job
    size_t part_ = 0;                // the part of the job this run watches
    JobParams job_;  // the job this run set up or took over (its maxRate: the one the service holds it to)
    JobRef ref_;       // that job as the service numbers it: what the run's requests act on
    OwnerLock owner_;  // this run's ownership of ref_ (JobOwner.h)
    JobRef held_;      // the job the service held at the last look while this run's set was refused
    std::optional<HandedOutcome> handed_;  // the outcome of this run's job that another client handed over
    std::string startNote_;  // where FILE lets the run begin, said once its own job is set up
    const ServiceSession session_;
    Notes& display_;  // the command line's display: progress and notes
    Interrupts interrupts_;
    CheckpointRecorder recorder_;  // --resume FILE: the whole range and how far it is done
    LogMark logMark_;              // where the service's log ended when start was sent
    RunState run_;                 // what the run's record is assembled from at its end
    RunRecord record_;             // the record, assembled at the run's end (endWith)
    bool printSummary_ = true;     // set at the run's end
    bool metricsRefused_ = false;  // the metrics file failed its check before the job
    // --metrics-file: the run's live lines, from the set-up of its job on to its end.
    std::unique_ptr<Heartbeat> heartbeat_;
    bool heartbeatWarned_ = false;
    bool waiting_ = false;             // waiting for the service or another job, since waitSince_
    Clock::time_point waitSince_;
    bool passStamped_ = false;  // the pass this run began has its start: its first job's, or a job's it took over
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
        // The whole range, for the messages in its figures; nothing is
        // recorded without a FILE.
        Checkpoint whole;
        whole.job = range_;
        recorder_.begin(whole);
        watchPart(0, 0, parts_[0].job);
        return std::nullopt;
    }
    // A configured pair's resume file goes to the state directory, made when
    // it is not there yet (its parent must be).
    if (opt_.resumeInStateDirectory) ::mkdir(stateDirectory().c_str(), 0755);
    std::string problem;
    if (!recorder_.identifyDisks(job_, &problem)) return endWith(errorEnding(RunOutcome::Refused, problem));
    ResumeRequest request{opt_.resumeFile, job_, opt_.restart, recorder_.sourceDisk(), recorder_.destDisk()};
    request.now = static_cast<uint64_t>(unixNow());
    // The block size of the whole copy past the digests' reach is one of
    // the sync's parameters too.
    if (parts_.back().pastReach) request.pastReachBlockSize = parts_.back().job.blockSize;
    const ResumeStart start = resumeStart(readResumeFile(opt_.resumeFile), request);
    if (start.kind == ResumeStart::REFUSE) return endWith(errorEnding(RunOutcome::Refused, start.refusal));
    const std::string volatileFile = resumeFileWarning(opt_.resumeFile);
    if (!volatileFile.empty()) error(volatileFile);
    recorder_.begin(start.whole);
    run_.resumeFile = opt_.resumeFile;
    // FILE's pass goes on, begun by an earlier run; a new one begins with
    // this run's first job (startJob), until then with this moment.
    run_.passBeganEarlier = start.kind == ResumeStart::RESUME;
    run_.passStart = static_cast<double>(start.whole.passStart);
    startAt(start.whole.done);
    startNote_ = start.note;
    recorder_.record(JobStatus(), false);
    if (!recorder_.error().empty()) {
        return endWith(errorEnding(RunOutcome::Refused, "cannot keep the resume file: " + recorder_.error()));
    }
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
    run_.resumedAt = done;
}

// The job of part `part` that begins at `began` of the whole range,
// `job`, is the one this run watches (and records the points of) from here.
void SyncRun::watchPart(size_t part, uint64_t began, const JobParams& job)
{
    part_ = part;
    job_ = job;
    run_.pastReach = parts_[part].pastReach;
    recorder_.watch({began, job_});
}

// --metrics-file: the run's live lines, from here to its end (endWith).
void SyncRun::startHeartbeat()
{
    if (opt_.metricsFile.empty()) return;
    LiveRecord live;
    live.pair = opt_.pairName;
    live.staleAfterSeconds = static_cast<uint64_t>(opt_.staleAfter.count());
    heartbeat_.reset(new Heartbeat(opt_.metricsFile, live, Heartbeat::period()));
    heartbeat_->start();
}

// Sets up this run's job, or finds the service's job to be this run's by
// the rules (afterRefusedSet): one to take over (in *left), or one that has
// ended, released before this run's own is set up; or waits for the
// service, asking again every second.
std::optional<int> SyncRun::setUpOrWait(std::optional<HeldJobDecision>* left)
{
    SyncPlan plan{opt_.resumeFile, opt_.restart, recorder_.whole(), opt_.wait, opt_.endedJobGrace};
    plan.waitBound = opt_.waitBound;
    SetUpWait wait{Clock::now(), ""};
    EndedSighting ended;
    for (;;) {
        RefusedSet seen;
        seen.setUp = setUpJob(session_, job_, &owner_, opt_.pairName);
        if (seen.setUp.kind == SetUp::SET_UP) {
            ref_ = seen.setUp.job;
            return std::nullopt;
        }
        seen.namesRate = job_.maxRate != 0;
        if (seen.setUp.refusal.refused(Refusal::NOT_FREE)) {
            const StatusAnswer status = session_.status();
            if (status.ok()) seen.held = heldJob(status, &ended);
        }
        const SetUpDecision d = afterRefusedSet(seen, plan, &wait, Clock::now());
        switch (d.kind) {
        case SetUpDecision::END: return endWith(d.end);
        case SetUpDecision::TAKE_OVER: *left = d.held; return std::nullopt;
        case SetUpDecision::RELEASE_ABANDONED: releaseAbandoned(*seen.held, d.held, &ended); continue;
        case SetUpDecision::WAIT:
            live(true);
            if (!d.say.empty()) error(d.say);
            interrupts_.sleep(kWaitPollMs);
            if (interrupts_.count() > 0) return endWith(d.interrupted);
            continue;
        }
    }
}

// The job the service holds (its status `seen`), whether the service has
// FILE's disks open, how long it has been seen ended, and the live client
// that owns it (its lock, JobOwner.h).
HeldJob SyncRun::heldJob(const StatusAnswer& seen, EndedSighting* ended)
{
    HeldJob held;
    held.status = seen.status;
    held_ = JobRef();
    held_.service = seen.servedBy;
    jobShown(seen.status, &held_.params);
    if (!opt_.resumeFile.empty()) {
        held.sourceOpen = openIn(seen.servedBy, recorder_.sourceDisk());
        held.destOpen = openIn(seen.servedBy, recorder_.destDisk());
    }
    // The job's number tells a job from another of the same parameters
    // set up after it.
    const std::optional<JobReport> report = session_.report();
    if (report) held_.number = report->job;
    held.seenEndedFor = ended->look(held.status, report, Clock::now());
    const std::optional<LiveOwner> owner = liveOwner(session_.socketPath(), held_);
    if (owner && owner->pid != getpid()) held.owner = JobOwnerSeen{owner->pid, owner->stopped};
    return held;
}

// A job that has ended and that no live client owns, or whose live owner
// left it unreleased for the grace: its outcome read (the status seen, and
// the report), handed to its live owner, said on standard error even with
// --quiet (a unit's journal keeps it), and the job released, only while
// the service still shows it ended. A release that does not go through is
// tried again at the next look.
void SyncRun::releaseAbandoned(const HeldJob& held, const HeldJobDecision& decision, EndedSighting* ended)
{
    const std::optional<JobReport> report = session_.report();
    // A report of another job than the one seen (that one released, and one
    // of the same parameters set up and ended since): it has its own grace.
    if (ended->look(held.status, report, Clock::now()) < held.seenEndedFor) return;
    std::string why;
    const Release released = decision.handOff ? releaseForItsOwner(session_, held_, &why)
                                              : releaseJob(session_, held_, interrupts_, display_, &why, true);
    if (released == Release::RELEASED) {
        error(abandonedJobReleased(held, report));
        return;
    }
    if (released == Release::NOT_RELEASED) error("the service's other job, which has ended, was not released: " + why);
}

// The service's job, by the rules a part of this sync, made this run's own:
// a job set up but never started is started, a paused one resumed.
std::optional<int> SyncRun::takeOver(const HeldJobDecision& held)
{
    std::string why;
    if (!ownJob(session_, held_, &owner_, opt_.pairName, &why)) {
        return endWith(errorEnding(RunOutcome::Lost, "cannot take over the job: " + why));
    }
    ref_ = held_;
    watchPart(partAt(parts_, held.began), held.began, held.job);
    // The limit shown and reckoned with is the one the service holds the
    // job to, not this run's --max-rate (which it did not set).
    const EchoAnswer echo = session_.echo();
    job_.maxRate = echo.ok() ? echo.maxRate : 0;
    run_.resumedAt = held.began;
    run_.tookOver = true;
    // (One never started begins the pass when this run starts it.)
    if (!run_.passBeganEarlier && !passStamped_ && held.then != HeldJobDecision::START) passBeganWithTakenOverJob();
    if (held.then == HeldJobDecision::TAKE_OUTCOME) {
        error(held.note);
    } else {
        display_.note(held.note);
    }
    switch (held.then) {
    case HeldJobDecision::START:
        display_.note(std::string(kProgram) + ": the job was set up but never started: starting it");
        return startJob();
    case HeldJobDecision::RESUME_IT:
        if (guardedResume(session_, ref_).answer.done()) {
            display_.note(std::string(kProgram) + ": the job was paused: resumed it");
        }
        return std::nullopt;
    case HeldJobDecision::WATCH:
    case HeldJobDecision::TAKE_OUTCOME: return std::nullopt;
    }
    return std::nullopt;
}

// A pass that this run begins with a job it takes over (one of this sync
// from 0, set up before this run): the blocks that job compared or copied
// before this run came are the pass's, so the pass began when that job
// started, as the service's report gives it; when nothing tells that start,
// the pass's start is unknown (0), never this run's later one.
void SyncRun::passBeganWithTakenOverJob()
{
    passStamped_ = true;
    const std::optional<JobReport> report = session_.report();
    const bool known = report && report->job != 0 && report->job == ref_.number && report->hasTimes &&
                       report->startTime > 0;
    const uint64_t began = known ? report->startTime / 1000 : 0;
    run_.passStart = static_cast<double>(began);
    recorder_.passBegins(began);
}

// Sends start; a job that does not start is released.
std::optional<int> SyncRun::startJob()
{
    const bool interruptedEarly = interrupts_.count() > 0;
    logMark_ = markJobLog();
    // Before the request: no block of the job is compared or copied earlier.
    const double sentAt = std::floor(unixNow());
    std::string cause;
    if (interruptedEarly) {
        cause = "interrupted before the job started";
    } else {
        const Guarded g = guardedStart(session_, ref_);
        const Answer& started = g.answer;
        if (g.kind == Guarded::OTHER_JOB) cause = "the service no longer holds the job: another client released it";
        if (g.kind == Guarded::NO_STATUS || g.kind == Guarded::NOT_LOCKED) cause = "could not start the job: " + g.why;
        if (g.kind == Guarded::SENT && started.kind == Answer::NO_ANSWER) {
            cause = "could not start the job: " + started.text;
        }
        if (g.kind == Guarded::SENT && started.kind == Answer::REFUSED) {
            cause = "the service refused to start the job: " + started.text;
        }
    }
    if (cause.empty()) {
        // A pass this run begins begins with its first job.
        if (!run_.passBeganEarlier && !passStamped_) {
            passStamped_ = true;
            run_.passStart = sentAt;
            recorder_.passBegins(static_cast<uint64_t>(sentAt));
        }
        recorder_.jobStarts(static_cast<uint64_t>(sentAt));
        return std::nullopt;
    }
    std::string why;
    const Release released = releaseJob(session_, ref_, interrupts_, display_, &why);
    run_.released = released == Release::RELEASED ? 1 : 0;
    if (released == Release::NOT_RELEASED) error("the job was not released: " + why);
    if (interruptedEarly) return endWith(ending(RunOutcome::Interrupted, "Interrupted: " + cause));
    return endWith(ending(RunOutcome::Lost, "Not started: " + cause, cause));
}

// Watches the job (`takenOver`: begun before this run watched it) to its
// final state (the run state's last status), as the watch step decides on
// each look: shows its progress, turns an interrupt into an abort, and keeps
// the resume file up to date. *watched says how the watch ended when the
// run goes on.
std::optional<int> SyncRun::watchJob(bool takenOver, Watched* watched)
{
    JobProgress progress(&display_, job_.maxRate);
    JobWatch watch = startWatch(job_, takenOver, opt_.wait && !opt_.resumeFile.empty(), Clock::now(), ref_.service);
    for (;;) {
        StatusLook look;
        look.answered = jobStatus(session_, &look.status, &look.why, &look.unreachable, &look.servedBy);
        look.interrupts = interrupts_.count();
        WatchDecision d = onStatus(look, &run_, &watch, Clock::now());
        live(false);
        switch (d.kind) {
        case WatchDecision::SERVICE_LOST:
            if (run_.last) recorder_.record(*run_.last, false);
            return endWith(lostWhileRunning(run_, opt_.resumeFile, recorder_.whole(), d.why));
        case WatchDecision::SERVICE_GONE:
            if (run_.last) recorder_.record(*run_.last, false);
            error(::serviceGone(run_, opt_.resumeFile, recorder_.whole(), d.why));
            *watched = Watched::SERVICE_GONE;
            return std::nullopt;
        case WatchDecision::GONE: d = jobGone(); break;
        default: break;
        }
        if (d.kind == WatchDecision::END) return endWith(d.end);
        if (d.kind == WatchDecision::ENDED) return std::nullopt;
        if (d.kind == WatchDecision::HANDED_OVER) {
            *watched = Watched::HANDED_OVER;
            return std::nullopt;
        }
        if (d.recordPoint) recorder_.record(look.status, false);
        progress.show(look.status, run_.abortSent);
        if (d.kind == WatchDecision::STOP) {
            recorder_.record(look.status, false);
            return endWith(d.end);
        }
        if (d.kind == WatchDecision::ABORT) {
            d = afterAbort(guardedAbort(session_, ref_), &run_);
            if (d.kind == WatchDecision::GONE) d = jobGone();
            if (d.kind == WatchDecision::END) return endWith(d.end);
            if (d.kind == WatchDecision::HANDED_OVER) {
                *watched = Watched::HANDED_OVER;
                return std::nullopt;
            }
            display_.note(d.note);
            continue;
        }
        interrupts_.sleep(progress.msUntilNextLook(look.status));
    }
}

// A job that reached its final state `st`: its figures shown, its report
// read (while the service still holds it) and the job released.
Release SyncRun::closeJob(const JobStatus& st)
{
    display_.finish(jobFigures(st, jobStateName(st.state), -1, job_.maxRate));
    // Its report, asked while the service still holds the ended job.
    const std::optional<JobReport> report = session_.report();
    timeTakenOver(report);
    addReport(report);
    std::string why;
    const Release released = releaseJob(session_, ref_, interrupts_, display_, &why);
    run_.released = released == Release::RELEASED ? 1 : 0;
    if (released == Release::NOT_RELEASED) error("the job was not released: " + why);
    if (released == Release::GONE) display_.note(std::string(kProgram) + ": " + why);
    return released;
}

// The figures of an ended job's report that its status does not carry (a
// service that does not know `report` gives none). A run of two parts adds
// up both jobs'.
void SyncRun::addReport(const std::optional<JobReport>& report)
{
    if (!report || report->job == 0) return;
    if (!run_.reports) run_.reports = DigestFigures();
    run_.reports->noDigestSize += report->noDigestSize;
    run_.reports->failedDigestCommands += report->failedDigestCommands;
}

// A job taken over (the first this run watched) has its time from its own
// start to its end as its report gives them (jobTime), or "ended before"
// when it had ended before this run saw it and nothing tells its time.
void SyncRun::timeTakenOver(const std::optional<JobReport>& report)
{
    if (!run_.tookOver || !run_.earlierJobs.empty()) return;
    const double now = unixNow();
    JobClock clock;
    if (report && report->job != 0 && report->hasTimes) {
        clock.reportStart = static_cast<double>(report->startTime) / 1000;
        clock.reportEnd = static_cast<double>(report->endTime) / 1000;
    }
    // FILE's last job started, when it began where the job taken over did.
    const Checkpoint& file = recorder_.whole();
    if (file.jobStart > 0 && file.jobFrom == run_.resumedAt) clock.fileStart = static_cast<double>(file.jobStart);
    clock.firstSeen = now - run_.watchedSeconds;
    clock.seenRunning = run_.sawRunning;
    clock.finalSeen = now;
    const JobTime took = jobTime(clock);
    run_.seconds = took.seconds;
    run_.endedBefore = took.endedBefore;
}

// This run's job, gone from the service: the outcome another client handed
// over (released in this run's place once it had ended), if any (afterGone).
WatchDecision SyncRun::jobGone()
{
    handed_ = takeHandedOutcome(session_.socketPath(), ref_);
    return afterGone(handed_ ? std::optional<JobStatus>(handed_->status) : std::nullopt, &run_);
}

// A job that another client released once it had ended, handing over its
// final status `st` and its report: the run's own end, as if it had seen
// it (said on standard error even with --quiet).
Release SyncRun::handedOver(const JobStatus& st)
{
    display_.finish(jobFigures(st, jobStateName(st.state), -1, job_.maxRate));
    timeTakenOver(handed_->report);
    addReport(handed_->report);
    error("the job ended " + std::string(jobStateName(st.state)) + " and was released by another client (pid " +
          std::to_string(handed_->handedBy) + ") while this one did not release it; its outcome is this run's");
    return Release::GONE;
}

// The first part's job completed (`st`): FILE records the part's end, and
// the run goes on with the next part's job from there, unless the step says
// it ends (afterPartEnded).
std::optional<int> SyncRun::nextPart(const JobStatus& st, Release released)
{
    recorder_.record(st, true);
    run_.earlierJobs.push_back(st);
    run_.last.reset();  // the next job has none yet
    run_.earlierSeconds = run_.seconds;
    const RangePart& next = parts_[part_ + 1];
    const std::string rest = formatBytes(next.job.length) + " from source byte " +
                             std::to_string(next.job.sourceOffset);
    if (auto end = afterPartEnded(released, run_.abortSent || interrupts_.count() > 0, rest)) return endWith(*end);
    // This run sets the next part's job up itself: its own limit, its own
    // pace.
    watchPart(part_ + 1, next.from, next.job);
    display_.note(std::string(kProgram) + ": the digests reach the first " + formatBytes(kDigestReach) +
                  " of the source: copying the rest (" + rest + ") whole, in blocks of " +
                  formatBytes(next.job.blockSize));
    return std::nullopt;
}

// The job watched is gone from the service, with FILE recording the point
// it allowed (pointToRecord, flushed and checked): an ended job of this sync
// that failed or was aborted, taken over and released, or a job lost with a
// restart of the service. The record counts what it did, and this run sets
// up its own job from FILE's point, the rest of the part that holds it.
void SyncRun::goOnFromFile()
{
    if (run_.last) run_.earlierJobs.push_back(*run_.last);
    run_.last.reset();  // the next job has none yet
    run_.earlierSeconds = run_.seconds;
    const uint64_t from = recorder_.whole().done;
    const size_t part = partAt(parts_, from);
    watchPart(part, from, restOf(parts_[part].job, from - parts_[part].from));
    startNote_ = "resuming at " + formatBytes(from) + " of " + formatBytes(range_.length);
}

// The end of this run's last job (the last part's, or one that did not
// complete), which reached its final state `st` and was released
// (`released`): the job recorded in the resume file, the whole range
// verified when asked, and the run's ending by the job's.
Ending SyncRun::lastJobEnding(const JobStatus& st, Release released)
{
    recorder_.record(st, completeAtJobEnd(st.state));

    EndedJob end;
    end.state = st.state;
    end.abortSent = run_.abortSent;
    end.verify = opt_.verify;
    // Over the run's range (a range past the digests' reach takes two jobs).
    const RunFigures figures = runFigures(runRecord(run_, runRange(), Verdict(), 0));
    end.done = formatBytes(figures.done) + " of " + formatBytes(figures.length);
    // Read after the release, which returns once every stage has ended: the
    // job's lines are all in the log by then.
    if (st.state == JobState::Failed) end.logged = lastCauseLine(logMark_);
    end.logPath = kServiceLogPath;
    if (verifies(st.state, run_.abortSent, opt_.verify)) {
        // The whole range is what a resumed sync brought up to date, over
        // all its parts.
        run_.verify = verifyRange(opt_.resumeFile.empty() ? range_ : recorder_.whole().job, &interrupts_, &display_);
        end.verified = &*run_.verify;
    }
    Ending e = ending(end);
    e.releaseFailed = released == Release::NOT_RELEASED;
    return e;
}

RunRange SyncRun::runRange() const
{
    RunRange r;
    r.range = range_;
    if (parts_.size() > 1) r.pastReachBlockSize = parts_.back().job.blockSize;
    r.resumeError = recorder_.error();
    return r;
}

// The heartbeat's figures as the run goes: whether it waits for the
// service or another job (the wait's time is counted apart from the run's),
// and the bytes of its range done; the one warning of a beat not written.
void SyncRun::live(bool waiting)
{
    const Clock::time_point now = Clock::now();
    if (waiting && !waiting_) waitSince_ = now;
    if (!waiting && waiting_) run_.waitSeconds += std::chrono::duration<double>(now - waitSince_).count();
    waiting_ = waiting;
    if (!heartbeat_) return;
    uint64_t done = 0;
    for (const JobStatus& earlier : run_.earlierJobs) done += doneBytes(earlier);
    if (run_.last) done += doneBytes(*run_.last);
    heartbeat_->set(waiting, done);
    const std::string warning = heartbeat_->takeWarning();
    if (!warning.empty() && !heartbeatWarned_) {
        heartbeatWarned_ = true;
        error(warning);
    }
}

// The run's end: its verdict, the metrics file, the errors, and its record
// (printed by the command line unless the ending is said on standard error
// alone, which gives it only with --json). The heartbeat stops first: no
// beat comes after the end's lines.
int SyncRun::endWith(Ending ending)
{
    live(false);
    if (heartbeat_) {
        heartbeat_->stop();
        const std::string warning = heartbeat_->takeWarning();
        if (!warning.empty() && !heartbeatWarned_) error(warning);
        heartbeatWarned_ = true;
    }
    const double endTime = unixNow();
    ending.resumeFile = opt_.resumeFile;
    ending.checkpointError = recorder_.error();
    Verdict end = verdict(ending);
    std::string why;
    if (!opt_.metricsFile.empty() && !metricsRefused_ &&
        !writeRunMetrics(opt_.metricsFile, opt_.pairName, static_cast<uint64_t>(opt_.staleAfter.count()),
                         runRecord(run_, runRange(), end, endTime), &why)) {
        ending.metricsError = why;
        end = verdict(ending);
    }
    for (const std::string& line : end.errors) error(line);
    display_.breakLine();
    record_ = runRecord(run_, runRange(), end, endTime);
    printSummary_ = !ending.errorOnly || opt_.json;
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
