#include "Sync.h"

#include <signal.h>
#include <sys/stat.h>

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
#include "Interrupts.h"
#include "JobLog.h"
#include "JobProgress.h"
#include "JobTime.h"
#include "Metrics.h"
#include "Notes.h"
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
#include "WatchStep.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often a busy service is asked again under --wait.
const int kWaitPollMs = 1000;

// Unix time in seconds, for the summary and the metrics.
double wallClock()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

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
        run_.startTime = wallClock();
        std::string problem;
        if (!prepare(&problem)) return endWith(errorEnding(RunOutcome::Refused, problem));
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
            run_.released = 0;
            if (auto end = left ? takeOver(*left) : startJob()) return *end;
            if (auto end = watchJob(left.has_value())) return *end;
            const JobStatus st = *run_.last;
            const Release released = closeJob(st);
            // An ended job of this sync that did not complete, taken over: FILE
            // records the point it allows, and the run goes on from there.
            if (left && left->then == HeldJobDecision::TAKE_OUTCOME && st.state != JobState::Completed &&
                released != Release::NOT_RELEASED) {
                goOnAfter(st);
                continue;
            }
            if (part_ + 1 == parts_.size() || st.state != JobState::Completed) {
                return endWith(lastJobEnding(st, released));
            }
            if (auto end = nextPart(st, released)) return *end;
        }
    }

    // The run's record, once it has ended, and whether it is printed.
    const RunRecord& record() const { return record_; }
    bool printsSummary() const { return printSummary_; }

private:
    bool prepare(std::string* problem);
    std::optional<int> decide();
    void warnOfOddCompareBlocks();
    std::optional<int> setUpOrWait(std::optional<HeldJobDecision>* left);
    HeldJob heldJob(const StatusAnswer& seen, EndedSighting* ended);
    void releaseAbandoned(const HeldJob& held, const HeldJobDecision& decision, EndedSighting* ended);
    std::optional<int> takeOver(const HeldJobDecision& held);
    std::optional<int> startJob();
    std::optional<int> watchJob(bool takenOver);
    Release closeJob(const JobStatus& st);
    std::optional<int> nextPart(const JobStatus& st, Release released);
    void goOnAfter(const JobStatus& st);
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
    // --metrics-file: the run's live lines, from its checks on to its end.
    std::unique_ptr<Heartbeat> heartbeat_;
    bool heartbeatWarned_ = false;
    bool waiting_ = false;             // waiting for the service or another job, since waitSince_
    Clock::time_point waitSince_;
    bool passStamped_ = false;  // the pass this run began has its start from its first job's set-up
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
    if (!opt_.metricsFile.empty()) {
        LiveRecord live;
        live.pair = opt_.pairName;
        live.staleAfterSeconds = static_cast<uint64_t>(opt_.staleAfter.count());
        heartbeat_.reset(new Heartbeat(opt_.metricsFile, live, Heartbeat::period()));
        heartbeat_->start();
    }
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
    request.now = static_cast<uint64_t>(wallClock());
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
        seen.setUp = setUpJob(session_, job_);
        if (seen.setUp.kind == SetUp::SET_UP) return std::nullopt;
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
// FILE's disks open, and how long it has been seen ended.
HeldJob SyncRun::heldJob(const StatusAnswer& seen, EndedSighting* ended)
{
    HeldJob held;
    held.status = seen.status;
    if (!opt_.resumeFile.empty()) {
        held.sourceOpen = openIn(seen.servedBy, recorder_.sourceDisk());
        held.destOpen = openIn(seen.servedBy, recorder_.destDisk());
    }
    // The job's number tells a job from another of the same parameters
    // set up after it; asked only of a job that has ended.
    const std::optional<JobReport> report = isFinal(held.status.state) ? session_.report() : std::nullopt;
    held.seenEndedFor = ended->look(held.status, report, Clock::now());
    return held;
}

// A job that has ended and that nobody released within the grace: its
// outcome read (the status seen, and the report), said on standard error
// even with --quiet (a unit's journal keeps it), and the job released,
// only while the service still shows it ended. A release that does not go
// through gives it another grace.
void SyncRun::releaseAbandoned(const HeldJob& held, const HeldJobDecision& decision, EndedSighting* ended)
{
    const std::optional<JobReport> report = session_.report();
    // A report of another job than the one seen (that one released, and one
    // of the same parameters set up and ended since): it has its own grace.
    if (ended->look(held.status, report, Clock::now()) < held.seenEndedFor) return;
    std::string why;
    const Release released = releaseJob(session_, decision.job, interrupts_, display_, &why, true);
    if (released == Release::RELEASED) {
        error(abandonedJobReleased(held, report));
        return;
    }
    ended->forget();
    if (released == Release::NOT_RELEASED) error("the service's other job, which has ended, was not released: " + why);
}

// The service's job, by the rules a part of this sync, made this run's own:
// a job set up but never started is started, a paused one resumed.
std::optional<int> SyncRun::takeOver(const HeldJobDecision& held)
{
    watchPart(partAt(parts_, held.began), held.began, held.job);
    // The limit shown and reckoned with is the one the service holds the
    // job to, not this run's --max-rate (which it did not set).
    const EchoAnswer echo = session_.echo();
    job_.maxRate = echo.ok() ? echo.maxRate : 0;
    run_.resumedAt = held.began;
    run_.tookOver = true;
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
        if (session_.resume().done()) display_.note(std::string(kProgram) + ": the job was paused: resumed it");
        return std::nullopt;
    case HeldJobDecision::WATCH:
    case HeldJobDecision::TAKE_OUTCOME: return std::nullopt;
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
        const Answer started = session_.start();
        if (started.kind == Answer::NO_ANSWER) cause = "could not start the job: " + started.text;
        if (started.kind == Answer::REFUSED) cause = "the service refused to start the job: " + started.text;
    }
    if (cause.empty()) {
        // A pass this run begins begins with its first job: every block is
        // compared or copied after this moment.
        if (!run_.passBeganEarlier && !passStamped_) {
            passStamped_ = true;
            run_.passStart = std::floor(wallClock());
            recorder_.passBegins(static_cast<uint64_t>(run_.passStart));
        }
        return std::nullopt;
    }
    std::string why;
    const Release released = releaseJob(session_, job_, interrupts_, display_, &why);
    run_.released = released == Release::RELEASED ? 1 : 0;
    if (released == Release::NOT_RELEASED) error("the job was not released: " + why);
    if (interruptedEarly) return endWith(ending(RunOutcome::Interrupted, "Interrupted: " + cause));
    return endWith(ending(RunOutcome::Lost, "Not started: " + cause, cause));
}

// Watches the job (`takenOver`: begun before this run watched it) to its
// final state (the run state's last status), as the watch step decides on
// each look: shows its progress, turns an interrupt
// into an abort, and keeps the resume file up to date.
std::optional<int> SyncRun::watchJob(bool takenOver)
{
    JobProgress progress(&display_, job_.maxRate);
    JobWatch watch = startWatch(job_, takenOver, Clock::now());
    for (;;) {
        StatusLook look;
        look.answered = jobStatus(session_, &look.status, &look.why);
        look.interrupts = interrupts_.count();
        WatchDecision d = onStatus(look, &run_, &watch, Clock::now());
        live(false);
        switch (d.kind) {
        case WatchDecision::SERVICE_LOST:
            if (run_.last) recorder_.record(*run_.last, false);
            return endWith(lostWhileRunning(run_, opt_.resumeFile, recorder_.whole(), look.why));
        case WatchDecision::END: return endWith(d.end);
        case WatchDecision::ENDED: return std::nullopt;
        default: break;
        }
        if (d.recordPoint) recorder_.record(look.status, false);
        progress.show(look.status, run_.abortSent);
        if (d.kind == WatchDecision::STOP) {
            recorder_.record(look.status, false);
            return endWith(d.end);
        }
        if (d.kind == WatchDecision::ABORT) {
            d = afterAbort(session_.abort(), &run_);
            if (d.kind == WatchDecision::END) return endWith(d.end);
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
    // The figures the status text does not carry, asked while the service
    // still holds the ended job (a service that does not know `report`
    // gives none). A run of two parts adds up both jobs'.
    const std::optional<JobReport> report = session_.report();
    // A job taken over (the first this run watched) has its time from its
    // own start to its end as the report gives them, or "ended before" when
    // it had ended unseen and nothing tells its time.
    if (run_.tookOver && run_.earlierJobs.empty()) {
        const double now = wallClock();
        JobClock clock;
        if (report && report->job != 0 && report->hasTimes) {
            clock.reportStart = static_cast<double>(report->startTime) / 1000;
            clock.reportEnd = static_cast<double>(report->endTime) / 1000;
        }
        clock.firstSeen = now - run_.watchedSeconds;
        clock.seenRunning = run_.sawRunning;
        clock.finalSeen = now;
        const JobTime took = jobTime(clock);
        run_.seconds = took.seconds;
        run_.endedBefore = took.endedBefore;
    }
    if (report && report->job != 0) {
        if (!run_.reports) run_.reports = DigestFigures();
        run_.reports->noDigestSize += report->noDigestSize;
        run_.reports->failedDigestCommands += report->failedDigestCommands;
    }
    std::string why;
    const Release released = releaseJob(session_, job_, interrupts_, display_, &why);
    run_.released = released == Release::RELEASED ? 1 : 0;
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
    run_.earlierJobs.push_back(st);
    run_.last.reset();  // the next job has none yet
    run_.earlierSeconds = run_.seconds;
    const RangePart& next = parts_[part_ + 1];
    const std::string rest = formatBytes(next.job.length) + " from source byte " +
                             std::to_string(next.job.sourceOffset);
    if (released == Release::NOT_RELEASED) {
        return endWith(ending(RunOutcome::Lost,
                              "Lost: the job of the part up to the digests' reach was not released, so the rest (" +
                                  rest + ") was not copied"));
    }
    if (run_.abortSent || interrupts_.count() > 0) {
        return endWith(ending(RunOutcome::Interrupted,
                              "Interrupted after the part up to the digests' reach; the rest (" + rest +
                                  ") was not copied"));
    }
    // This run sets the next part's job up itself: its own limit, its own
    // pace.
    watchPart(part_ + 1, next.from, next.job);
    display_.note(std::string(kProgram) + ": the digests reach the first " + formatBytes(kDigestReach) +
                  " of the source: copying the rest (" + rest + ") whole, in blocks of " +
                  formatBytes(next.job.blockSize));
    return std::nullopt;
}

// An ended job of this sync that failed or was aborted, taken over (`st`,
// released): FILE records the point it allows (pointToRecord, flushed and
// checked), the record counts its bytes, and this run sets up its own job
// from FILE's point, the rest of the part that holds it.
void SyncRun::goOnAfter(const JobStatus& st)
{
    recorder_.record(st, false);
    run_.earlierJobs.push_back(st);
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
    const double endTime = wallClock();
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
