// The sync run's steps as tables and sequences of looks: what a refused
// set, each status while the run watches its job, and the time they were
// seen make the run do; how long an ended job has been seen so; and the
// run's record assembled from what the run kept. No service, no disk, no
// clock: every time is fed. The end-to-end tests (ctl_*_test.cpp) keep
// what only a real service shows.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "EndedSighting.h"
#include "JobEndStep.h"
#include "RunState.h"
#include "SetUpStep.h"
#include "WatchStep.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Being 64 bits wide, it keeps products such as 64 * kMiB in 64 bits. 16 * kMiB is 16777216, the
// byte count that the expected refusal below spells out.
const uint64_t kMiB = 1 << 20;
const char kFile[] = "/var/lib/tvxSyncSvc/pair.resume";
const char kSource[] = "/dev/sdb";
const char kDest[] = "/dev/sdc";
// Every time in these tests is an offset from this point. It lies an hour past the clock's epoch,
// so it cannot be mistaken for a time point that was left unset.
const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

// This run's job: a whole copy of 16 MiB of kSource to kDest.
JobParams thisJob()
{
    // The offsets and block settings keep their defaults. status() writes the same parameters
    // back, so a status built without a job of its own is recognised as this run's job.
    JobParams j;
    j.source = kSource;
    j.dest = kDest;
    j.length = 16 * kMiB;
    return j;
}

// The status of `job` in `state`, `done` bytes read and written, with
// `changes` to its lines.
JobStatus status(const std::string& state, uint64_t done, const JobParams& job = thisJob(),
                 const std::map<std::string, std::string>& changes = {})
{
    // The status is made as text and read by parseStatus(), so the steps under test get what the
    // real parser produces. `done` fills the read and write counters alike, and SameDataSize stays
    // 0.
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"Status", state},
        {"SourceDisk", job.source},
        {"DestinationDisk", job.dest},
        {"SourceOffset", std::to_string(job.sourceOffset)},
        {"DestinationOffset", std::to_string(job.destOffset)},
        {"Length", std::to_string(job.length)},
        {"BlockSize", std::to_string(job.blockSize)},
        {"BlockCount", std::to_string(job.blockCount)},
        {"AlignSize", std::to_string(job.alignSize)},
        {"MicroScan", job.microscan ? "yes" : "no"},
        {"ReadLocalSize", std::to_string(done)},
        {"SameDataSize", "0"},
        {"ReadRemoteSize", std::to_string(done)},
        {"WriteLocalSize", std::to_string(done)},
        {"UsedSeconds", "7"},
        {"AverageSpeed", "2.5 MB/s"},
    };
    std::string text;
    for (const auto& l : lines) {
        // A change replaces the value of a line already listed; a name that is not among them has
        // no effect.
        auto c = changes.find(l.first);
        text += l.first + "=" + (c == changes.end() ? l.second : c->second) + "\n";
    }
    JobStatus st;
    // Does not stop the test when the text fails to parse: the status is returned all the same,
    // and the text is printed for the reader.
    EXPECT_TRUE(parseStatus(text, &st)) << text;
    return st;
}

// Another pair's job.
JobParams otherJob()
{
    // Nothing but the two disks differs from thisJob(), so a step that tells the jobs apart must
    // do so by the disks.
    JobParams j = thisJob();
    j.source = "/dev/sdx";
    j.dest = "/dev/sdy";
    return j;
}

// The refusal is marked at both levels, in the set-up and in the answer inside it. `refusal` is
// the kind that the step acts on, and `reply` is the service's own text, quoted in the messages.
SetUp refusedWith(const std::string& reply, Refusal refusal)
{
    SetUp s;
    s.kind = SetUp::REFUSED;
    s.refusal.kind = Answer::REFUSED;
    s.refusal.refusal = refusal;
    s.refusal.text = reply;
    return s;
}

SetUp notFree() { return refusedWith("Service is not free!", Refusal::NOT_FREE); }

// What a run sees when the service is busy: the refused set together with the status of the job
// that is held. No `endedFor` means the job has not been seen ended, and no `owner` means that no
// live client is known to own it.
RefusedSet seenHeld(const JobStatus& st, std::optional<seconds> endedFor = std::nullopt,
                    std::optional<JobOwnerSeen> owner = std::nullopt)
{
    RefusedSet seen;
    seen.setUp = notFree();
    HeldJob held;
    held.status = st;
    held.seenEndedFor = endedFor;
    held.sourceOpen = held.destOpen = true;  // the service has the very disks open
    held.owner = owner;
    seen.held = held;
    return seen;
}

// The plan of a run of kFile (its point at 0), waiting unless told.
SyncPlan plan(bool wait, seconds bound = seconds(0), const std::string& file = kFile)
{
    // A bound of 0 means no bound, which the 48 hour wait below relies on. endedGrace keeps its
    // default unless a test sets it.
    SyncPlan p;
    p.file = file;
    p.whole.job = thisJob();
    p.wait = wait;
    p.waitBound = bound;
    return p;
}

// The rows go from the least known to the most: no answer, a refusal without details, then a
// refusal with the status of the job held. That status decides between refusing, waiting, taking
// over and releasing.
TEST(SetUpStep, WhatARefusedSetMakesTheRunDo)
{
    ::SetUp lost;  // (SetUp alone names the test's own)
    // Just the error is set; `kind` keeps its default, which stands here for a set that brought no
    // answer.
    lost.error = "cannot reach the service at /tmp/tvxSyncSvc.sock: Connection refused (is tvxSyncSvc running?)";
    // This and badNoRate differ in namesRate alone. The service's reply is the same, so it is the
    // run's own request that decides whether the hint about --max-rate is given.
    RefusedSet rate;
    rate.setUp = refusedWith("Bad parameters!", Refusal::BAD_PARAMETERS);
    rate.namesRate = true;
    RefusedSet badNoRate = rate;
    badNoRate.namesRate = false;
    // `held` stays empty, so the refusal has no job to name and ends after the service's reply.
    RefusedSet statusLost;
    statusLost.setUp = notFree();
    const std::string refused = "the service refused the job: Service is not free! (the service holds another job "
                                "(/dev/sdx from byte 0 to /dev/sdy from byte 0, 16777216 bytes, Running); see "
                                "tvxSyncCtl status)";
    // For kinds other than END the outcome column is a filler and is not compared.
    struct Row {
        const char* rule;
        RefusedSet seen;
        SyncPlan plan;
        SetUpDecision::Kind kind;
        RunOutcome outcome;  // END
        std::string says;    // END: the message; WAIT: the line said
    };
    RefusedSet lostSet;
    lostSet.setUp = lost;
    // `unreachable` separates a service that is not there from one that did not answer. Under
    // --wait only the first is waited for; the other ends the run as Lost.
    RefusedSet gone = lostSet;
    gone.setUp.unreachable = true;
    // A job that matches this run's own is taken over with or without --wait, running or ended.
    // Another pair's job is waited for while it runs, and released by this run when it has ended
    // without a live owner; without --wait it is a refusal.
    const std::vector<Row> rows = {
        {"a service that did not answer: lost", lostSet, plan(true), SetUpDecision::END, RunOutcome::Lost,
         lost.error},
        {"no service at the socket, without --wait: lost", gone, plan(false), SetUpDecision::END, RunOutcome::Lost,
         lost.error},
        {"no service at the socket under --wait: waited for (a restart)", gone, plan(true), SetUpDecision::WAIT,
         RunOutcome::Lost, "waiting for the service to come back: " + lost.error},
        {"a refused --max-rate: the hint to leave it out", rate, plan(true), SetUpDecision::END, RunOutcome::Refused,
         "the service refused the job: Bad parameters! (a service that does not know --max-rate refuses it so: "
         "leave out --max-rate, or update tvxSyncSvc)"},
        {"other bad parameters: refused as they are", badNoRate, plan(true), SetUpDecision::END,
         RunOutcome::Refused, "the service refused the job: Bad parameters!"},
        {"not free, and no status of the job held: refused", statusLost, plan(true), SetUpDecision::END,
         RunOutcome::Refused, "the service refused the job: Service is not free!"},
        {"another job, without --wait: refused, naming it", seenHeld(status("Running", 0, otherJob())), plan(false),
         SetUpDecision::END, RunOutcome::Refused, refused},
        {"another job under --wait: waited for, said once", seenHeld(status("Running", 0, otherJob())), plan(true),
         SetUpDecision::WAIT, RunOutcome::Lost,
         "waiting for the service's other job (/dev/sdx to /dev/sdy, Running) to end and be released"},
        {"a part of this sync left running: taken over", seenHeld(status("Running", kMiB)), plan(true),
         SetUpDecision::TAKE_OVER, RunOutcome::Lost, ""},
        {"a part of this sync that ended: taken over", seenHeld(status("Completed", kMiB), seconds(0)), plan(false),
         SetUpDecision::TAKE_OVER, RunOutcome::Lost, ""},
        {"another pair's ended job that no live client owns: released", seenHeld(status("Failed", 0, otherJob()), seconds(0)),
         plan(true), SetUpDecision::RELEASE_ABANDONED, RunOutcome::Lost, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rule);
        // Each row gets a fresh wait that has said nothing yet, so a WAIT row is expected to have
        // its line.
        SetUpWait wait{t0, ""};
        const SetUpDecision d = afterRefusedSet(row.seen, row.plan, &wait, t0 + seconds(1));
        // An ASSERT, since the fields checked below have a meaning for one kind alone.
        ASSERT_EQ(row.kind, d.kind);
        if (d.kind == SetUpDecision::END) {
            EXPECT_EQ(row.outcome, d.end.outcome);
            EXPECT_EQ(row.says, d.end.message);
            EXPECT_TRUE(d.end.errorOnly) << "a refusal or a lost service is said on standard error alone";
            EXPECT_EQ(std::vector<std::string>{row.says}, d.end.errors);
        }
        if (d.kind == SetUpDecision::WAIT) {
            EXPECT_EQ(row.says, d.say);
        }
    }
}

// A wait says whom it waits for when that changes (once more when the job
// has ended, or its owner is stopped), ends at its bound by the times it is
// fed, and an interrupt in its sleep ends the run naming the disks waited
// for.
TEST(SetUpStep, AWaitSaysWhomItWaitsForAndEndsAtItsBound)
{
    // One wait followed over eight looks. The times are fed to the step, which does not sleep, so
    // a bound of 5 s is tested without delay.
    const JobParams other = otherJob();
    struct Look {
        const char* what;
        JobStatus status;
        std::optional<seconds> endedFor;
        std::optional<JobOwnerSeen> owner;
        // Counted from t0, when the wait began, and so directly comparable with the bound of 5 s.
        milliseconds at;               // after the set-up began
        SetUpDecision::Kind kind;
        std::string says;              // WAIT: the line said ("" none); END: a part of the refusal
    };
    // The same pid, once running and once stopped. The change of this flag alone must make the
    // wait speak again.
    const JobOwnerSeen live{4711, false}, stopped{4711, true};
    const std::string ended = "waiting for the service's other job (/dev/sdx to /dev/sdy, Completed), which has "
                              "ended, to be released by its owner, a live client, pid 4711";
    // The grace of 600 s set in the loop is printed in minutes.
    const std::string rest = "; this run releases it if it stays unreleased for 10 minutes";
    // The order of the looks matters, as each is judged against what was said before it. More
    // bytes done or a change from Running to Paused is no news; an end or a stopped owner is. The
    // bound is inclusive: at 4999 ms the run still waits, at 5000 ms it is refused.
    const std::vector<Look> looks = {
        {"the first look says whom", status("Running", 0, other), std::nullopt, live, milliseconds(0),
         SetUpDecision::WAIT,
         "waiting for the service's other job (/dev/sdx to /dev/sdy, Running) (its owner: a live client, pid 4711) "
         "to end and be released"},
        {"the same job again: nothing", status("Running", kMiB, other), std::nullopt, live, milliseconds(1000),
         SetUpDecision::WAIT, ""},
        {"paused is the same job waited for", status("Paused", kMiB, other), std::nullopt, live, milliseconds(2000),
         SetUpDecision::WAIT, ""},
        {"it has ended: said once more", status("Completed", 16 * kMiB, other), seconds(0), live, milliseconds(3000),
         SetUpDecision::WAIT, ended + rest},
        {"still ended: nothing", status("Completed", 16 * kMiB, other), seconds(1), live, milliseconds(4000),
         SetUpDecision::WAIT, ""},
        {"its owner stopped: said", status("Completed", 16 * kMiB, other), seconds(1), stopped, milliseconds(4500),
         SetUpDecision::WAIT, ended + " (stopped)" + rest},
        {"a moment short of the bound: still waiting", status("Completed", 16 * kMiB, other), seconds(1), stopped,
         milliseconds(4999), SetUpDecision::WAIT, ""},
        {"the bound: refused, saying how long it waited", status("Completed", 16 * kMiB, other), seconds(2), stopped,
         milliseconds(5000), SetUpDecision::END,
         "which has ended and is not released: 'tvxSyncCtl status' shows how it ended, and 'tvxSyncCtl release' "
         "frees the service (a sync with --wait releases such a job itself once it has stayed unreleased for 10 "
         "minutes: it is owned by a live client, pid 4711 (stopped))); waited 5 s"},
    };
    // One object serves all the looks, because it keeps both the start of the wait and what was
    // last said. A new one for each look would repeat the line every time and never reach the
    // bound.
    SetUpWait wait{t0, ""};
    for (const Look& look : looks) {
        SCOPED_TRACE(look.what);
        SyncPlan waits = plan(true, seconds(5));
        // The job is seen ended for 2 s at most, far below this grace, so the run does not release
        // it and the bound is what ends the wait.
        waits.endedGrace = seconds(600);
        const SetUpDecision d = afterRefusedSet(seenHeld(look.status, look.endedFor, look.owner), waits, &wait,
                                                t0 + look.at);
        ASSERT_EQ(look.kind, d.kind);
        if (d.kind == SetUpDecision::END) {
            EXPECT_EQ(RunOutcome::Refused, d.end.outcome);
            // The whole refusal is long, so just the part that explains the ended job and the time
            // waited is looked for.
            EXPECT_NE(std::string::npos, d.end.message.find(look.says)) << d.end.message;
            continue;
        }
        EXPECT_EQ(look.says, d.say);
        // Each WAIT decision also carries the ending to use if an interrupt arrives during the
        // sleep that follows, so the caller needs no second call to find it.
        EXPECT_EQ(RunOutcome::Interrupted, d.interrupted.outcome);
        EXPECT_EQ("Interrupted while waiting for the service's other job (/dev/sdx to /dev/sdy)", d.interrupted.message);
        EXPECT_FALSE(d.interrupted.errorOnly);
    }
    // A service that is not there is waited for up to the bound as well, and
    // then the run is lost (exit 1), as without --wait.
    RefusedSet gone;
    // `held` stays empty, as a service that is not there can show no job.
    gone.setUp.error = "cannot reach the service at /tmp/tvxSyncSvc.sock: No such file or directory";
    gone.setUp.unreachable = true;
    SetUpWait restart{t0, ""};
    // The first of four looks that share `restart`: gone, still gone, back but busy, gone again.
    SetUpDecision d = afterRefusedSet(gone, plan(true, seconds(5)), &restart, t0);
    EXPECT_EQ(SetUpDecision::WAIT, d.kind);
    EXPECT_EQ("waiting for the service to come back: " + gone.setUp.error, d.say);
    EXPECT_EQ("Interrupted while waiting for the service", d.interrupted.message);
    d = afterRefusedSet(gone, plan(true, seconds(5)), &restart, t0 + milliseconds(4999));
    EXPECT_EQ(SetUpDecision::WAIT, d.kind);
    EXPECT_EQ("", d.say) << "said once";
    // The wait is now for another job and no longer for the service, so the line is due again
    // although the same wait goes on.
    d = afterRefusedSet(seenHeld(status("Running", 0, other)), plan(true, seconds(5)), &restart, t0 + milliseconds(4999));
    EXPECT_NE("", d.say) << "back, and busy: whom it waits for now is said";
    // What is waited for when the bound is reached decides the outcome: a missing service makes it
    // Lost, while the job still held in the table above made it Refused.
    d = afterRefusedSet(gone, plan(true, seconds(5)), &restart, t0 + seconds(5));
    ASSERT_EQ(SetUpDecision::END, d.kind);
    EXPECT_EQ(RunOutcome::Lost, d.end.outcome);
    EXPECT_EQ(gone.setUp.error + "; waited 5 s", d.end.message);

    // Without a bound the wait goes on.
    SetUpWait unbounded{t0, ""};
    // plan(true) has a bound of 0, so even two days after the start the decision is still to wait.
    EXPECT_EQ(SetUpDecision::WAIT,
              afterRefusedSet(seenHeld(status("Running", 0, other)), plan(true), &unbounded, t0 + std::chrono::hours(48))
                  .kind);
}

// The grace of an ended job is counted from when the waiting run first saw
// it so: the same job (parameters, number) in the same final state.
TEST(EndedSighting, CountsFromTheFirstSightingOfTheSameEndedJob)
{
    // The two reports differ in the job number alone. Their status is the same, so nothing else
    // can tell the second job from the first.
    JobReport five;
    five.job = 5;
    JobReport six;
    six.job = 6;
    const JobStatus done = status("Completed", 16 * kMiB);
    struct Look {
        const char* what;
        JobStatus status;
        std::optional<JobReport> report;
        seconds at;
        // How long the job has been seen ended; none when this look shows it not ended.
        std::optional<seconds> seenFor;
    };
    // Time is counted from the latest restart of the count. Job 5 is at 45 s when job 6 appears
    // and sets it to 0. A change of final state and a missing report restart it too, and a running
    // job clears it. The last look gives 118 - 58 = 60 s and not 118 s.
    const std::vector<Look> looks = {
        {"first seen ended", done, five, seconds(0), seconds(0)},
        {"the same job later", done, five, seconds(45), seconds(45)},
        {"another job of the same parameters (its number): counted anew", done, six, seconds(50), seconds(0)},
        {"the same job in another final state", status("Failed", kMiB), six, seconds(55), seconds(0)},
        {"a service without report", status("Failed", kMiB), std::nullopt, seconds(56), seconds(0)},
        {"a job that has not ended: no sighting", status("Running", kMiB), std::nullopt, seconds(57), std::nullopt},
        {"ended again: counted anew", done, five, seconds(58), seconds(0)},
        {"and on", done, five, seconds(118), seconds(60)},
    };
    // One object takes all the looks in order, as each result depends on the sighting before it.
    EndedSighting sighting;
    for (const Look& look : looks) {
        SCOPED_TRACE(look.what);
        EXPECT_EQ(look.seenFor, sighting.look(look.status, look.report, t0 + look.at));
    }
}

// One job's watch, look by look: points every 2 s, the progress, the first
// interrupt aborts, the abort's answer, the second interrupt stops waiting.
TEST(WatchStep, EachLookOfARunningJobDecidesWhatTheRunDoes)
{
    // Both objects live through the whole test: `run` collects what the record will show, and
    // `watch` remembers when the last point was due and which interrupts were acted on.
    RunState run;
    // The two flags say that the job was not taken over and that the run does not outlive a
    // restart of the service.
    JobWatch watch = startWatch(thisJob(), false, false, t0);
    struct Look {
        const char* what;
        milliseconds at;
        int interrupts;
        WatchDecision::Kind kind;
        bool recordPoint;
    };
    // Points fall due 2 s after the start and then 2 s after the one before: 2000 ms has one, 3999
    // ms has none, 4000 ms has one again. That last look brings the first interrupt too, and the
    // decision asks for both, so the progress is recorded before the job is aborted.
    const std::vector<Look> looks = {
        {"running: look again", milliseconds(10), 0, WatchDecision::LOOK, false},
        {"not yet time for a point", milliseconds(1990), 0, WatchDecision::LOOK, false},
        {"2 s on: a point", milliseconds(2000), 0, WatchDecision::LOOK, true},
        {"the next one 2 s after", milliseconds(3999), 0, WatchDecision::LOOK, false},
        {"the first interrupt: abort (a point due first)", milliseconds(4000), 1, WatchDecision::ABORT, true},
    };
    for (const Look& look : looks) {
        SCOPED_TRACE(look.what);
        // The fields are whether the service answered, its error, the status, and the number of
        // interrupts so far.
        StatusLook seen{true, "", status("Running", 4 * kMiB), look.interrupts};
        const WatchDecision d = onStatus(seen, &run, &watch, t0 + look.at);
        EXPECT_EQ(look.kind, d.kind);
        EXPECT_EQ(look.recordPoint, d.recordPoint);
    }
    EXPECT_FALSE(run.abortSent) << "the abort is sent by the run, then its answer told";
    // The abort reached the service, but the service refused it because the job was no longer in a
    // state to be aborted.
    Guarded incorrect;
    incorrect.kind = Guarded::SENT;
    incorrect.answer.kind = Answer::REFUSED;
    incorrect.answer.text = "Incorrect state";
    WatchDecision d = afterAbort(incorrect, &run);
    EXPECT_EQ(WatchDecision::LOOK_AT_ONCE, d.kind) << "a job that ended meanwhile shows its final state next";
    EXPECT_EQ("tvxSyncCtl: interrupted: aborting the job and waiting for it to stop (interrupt again to stop waiting)",
              d.note);
    // Set even though the service refused the abort, since it was sent and answered. A job that
    // then shows Completed can so be reported as completed before the abort took effect.
    EXPECT_TRUE(run.abortSent);

    // `interrupts` is a running total and not the number since the last look. It is still 1 here,
    // the interrupt already acted on, so the watch goes on until it reaches 2.
    StatusLook seen{true, "", status("Running", 5 * kMiB), 1};
    EXPECT_EQ(WatchDecision::LOOK, onStatus(seen, &run, &watch, t0 + milliseconds(4100)).kind)
        << "the same interrupt is not a second one";
    seen.interrupts = 2;
    d = onStatus(seen, &run, &watch, t0 + milliseconds(4200));
    EXPECT_EQ(WatchDecision::STOP, d.kind);
    EXPECT_EQ(RunOutcome::Interrupted, d.end.outcome);
    EXPECT_EQ("Interrupted: stopped waiting for the aborted job to end; it was not released", d.end.message);
    EXPECT_EQ(std::vector<std::string>{"stopped waiting; the job was not released: run 'tvxSyncCtl release' once "
                                       "'tvxSyncCtl status' shows it has ended"},
              d.end.errors);
    // The look that stops the wait still stores its status first: 5 MiB, and not the 4 MiB of the
    // looks in the table.
    EXPECT_EQ(5 * kMiB, run.last->readLocalSize) << "the record shows the last status";
}

// The looks that end the watch.
TEST(WatchStep, ALookThatEndsTheWatch)
{
    // Stands for the status of an earlier look. Its 3 MiB differ from the figures of the rows, so
    // it shows whether a row replaced it.
    const JobStatus last = status("Running", 3 * kMiB);
    struct Row {
        const char* rule;
        StatusLook look;
        WatchDecision::Kind kind;
        std::string message;  // END
    };
    // A final state wins over an interrupt: the last row has one pending, yet the decision is
    // ENDED and not ABORT, as there is nothing left to abort. A Free service and another pair's
    // job both mean that this job is gone.
    const std::vector<Row> rows = {
        {"no status: the service is lost, the last status kept", {false, "timed out", JobStatus(), 0},
         WatchDecision::SERVICE_LOST, ""},
        {"no service at the socket, where the run does not outlive a restart", {false, "refused", JobStatus(), 0, true},
         WatchDecision::SERVICE_LOST, ""},
        {"another job in its place: gone", {true, "", status("Running", 0, otherJob()), 0}, WatchDecision::GONE, ""},
        {"the service Free: gone", {true, "", status("Free", 0, JobParams()), 0}, WatchDecision::GONE, ""},
        {"its final state", {true, "", status("Failed", 16 * kMiB), 1}, WatchDecision::ENDED, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rule);
        RunState run;
        run.released = 0;
        run.last = last;
        // The watch is not allowed to outlive a restart, so the second row is SERVICE_LOST
        // although no service is at the socket.
        JobWatch watch = startWatch(thisJob(), false, false, t0);
        const WatchDecision d = onStatus(row.look, &run, &watch, t0 + seconds(1));
        ASSERT_EQ(row.kind, d.kind);
        if (d.kind == WatchDecision::END) {
            EXPECT_EQ(RunOutcome::Lost, d.end.outcome);
            EXPECT_EQ(row.message, d.end.message);
            EXPECT_TRUE(d.end.errorOnly);
            EXPECT_EQ(-1, run.released) << "a job another client released is not this run's to report";
        }
        // Just the job's own status may replace the last one: 16 MiB for the final state, and the
        // earlier 3 MiB for the rows with no answer, another job or a Free service.
        const uint64_t kept = d.kind == WatchDecision::ENDED ? 16 * kMiB : 3 * kMiB;
        EXPECT_EQ(kept, run.last->readLocalSize);
    }
    // Under --wait with a FILE, a service that went away (a restart) is
    // waited for; one that does not answer may still run the job: lost.
    RunState restarted;
    restarted.last = last;
    // The third argument lets this watch outlive a restart, which is what makes the next decision
    // SERVICE_GONE.
    JobWatch outlives = startWatch(thisJob(), false, true, t0);
    // The last field says that no service is at the socket. With it false, as in the check below,
    // the same watch decides SERVICE_LOST.
    EXPECT_EQ(WatchDecision::SERVICE_GONE,
              onStatus({false, "refused", JobStatus(), 0, true}, &restarted, &outlives, t0).kind);
    EXPECT_EQ(WatchDecision::SERVICE_LOST,
              onStatus({false, "timed out", JobStatus(), 0, false}, &restarted, &outlives, t0).kind);
    // A restart quicker than the looks: a service started since the job's
    // (pid 200 for 100) answers, Free, with another client's job, or even
    // with one of the same parameters. The job went with its service; it
    // was not released by another client.
    JobWatch ofService = startWatch(thisJob(), false, false, t0, 100);
    JobWatch ofServiceOutlives = startWatch(thisJob(), false, true, t0, 100);
    // The third status has this job's parameters and would pass for its progress. The pid must
    // therefore be judged before the status.
    for (const JobStatus& shown : {status("Free", 0, JobParams()), status("Running", 0, otherJob()),
                                   status("Running", 5 * kMiB)}) {
        SCOPED_TRACE(shown.value("Status") + " " + shown.value("SourceDisk"));
        // The last field is the pid of the service that answers now, 200 where the watches expect
        // 100.
        const StatusLook look{true, "", shown, 0, false, 200};
        const std::string why = "the service that held the job (pid 100) has gone: pid 200 answers in its place "
                                "(restarted)";
        // Both watches give the same reason and differ in the decision: one run ends, the other
        // waits for the service to be of use again.
        WatchDecision d = onStatus(look, &restarted, &ofService, t0);
        EXPECT_EQ(WatchDecision::SERVICE_LOST, d.kind);
        EXPECT_EQ(why, d.why);
        d = onStatus(look, &restarted, &ofServiceOutlives, t0);
        EXPECT_EQ(WatchDecision::SERVICE_GONE, d.kind);
        EXPECT_EQ(why, d.why);
        EXPECT_EQ(3 * kMiB, restarted.last->readLocalSize) << "a status of another service is not the job's";
    }
    // With the pid it expects, the same watch goes on as usual, so the decisions above came from
    // the change of pid.
    EXPECT_EQ(WatchDecision::LOOK, onStatus({true, "", status("Running", 4 * kMiB), 0, false, 100}, &restarted,
                                            &ofServiceOutlives, t0).kind)
        << "the job's own service";

    // An abort that was not sent, or not answered.
    Guarded silent;
    // SENT without a kind of answer: the request went out but nothing came back, and `text` holds
    // the reason.
    silent.kind = Guarded::SENT;
    silent.answer.text = "the service at /tmp/tvxSyncSvc.sock did not answer within 30 s";
    Guarded locked;
    locked.kind = Guarded::NOT_LOCKED;
    locked.why = "the client-wide lock is held by pid 99";
    Guarded other;
    // The lock was held, but the service had another job by then, so no abort was sent to it.
    other.kind = Guarded::OTHER_JOB;
    for (const Guarded& g : {silent, locked, other}) {
        RunState run;
        const WatchDecision d = afterAbort(g, &run);
        // Without an answer from the service the abort does not count as sent, unlike the refused
        // one in the test before.
        EXPECT_FALSE(run.abortSent);
        if (g.kind == Guarded::OTHER_JOB) {
            EXPECT_EQ(WatchDecision::GONE, d.kind) << "released since the status: nothing aborted";
            continue;
        }
        EXPECT_EQ(WatchDecision::END, d.kind);
        EXPECT_EQ(RunOutcome::Lost, d.end.outcome);
        // The reason comes from the answer when the abort was sent, and from `why` when the lock
        // was not got.
        EXPECT_EQ("could not abort the job: " + (g.kind == Guarded::SENT ? g.answer.text : g.why) +
                      "; it may still be running",
                  d.end.message);
    }
}

// A job gone from the service: its outcome is the run's when the client
// that released it handed it over; otherwise nothing says how it ended.
TEST(WatchStep, AJobReleasedByAnotherClientEndsAsItsHandedOutcomeSays)
{
    RunState run;
    // Starts at 0 so that the change to -1 is visible: the release was another client's and this
    // run has none of its own to report.
    run.released = 0;
    run.last = status("Running", 3 * kMiB);
    // No value means that the other client handed over no outcome.
    WatchDecision d = afterGone(std::nullopt, &run);
    ASSERT_EQ(WatchDecision::END, d.kind);
    EXPECT_EQ(RunOutcome::Lost, d.end.outcome);
    EXPECT_EQ("the service no longer holds this job: it was released by another client; its outcome is unknown",
              d.end.message);
    EXPECT_EQ(std::string::npos, d.end.message.find("before it ended")) << "nothing says it had not ended";
    EXPECT_EQ(-1, run.released);

    // The handed status replaces the last one seen, so the run goes on as if it had watched the
    // job to its end: Completed with 16 MiB written, where its own last look had 3 MiB.
    d = afterGone(status("Completed", 16 * kMiB), &run);
    ASSERT_EQ(WatchDecision::HANDED_OVER, d.kind);
    EXPECT_EQ(JobState::Completed, run.last->state);
    EXPECT_EQ(16 * kMiB, run.last->writeLocalSize);
    // A handed status that is not final is treated like none at all and ends the run as it did
    // above.
    EXPECT_EQ(WatchDecision::END, afterGone(status("Running", 4 * kMiB), &run).kind)
        << "only a final status is an outcome";
}

// The time the record shows: the run's own clock for a job it set up, the
// parts before added (unknown when theirs is); for one it took over,
// unknown while it is watched (its time comes from the service's report
// at its end), and whether it was seen running, and for how long.
TEST(WatchStep, WhoseTimeTheRecordShows)
{
    struct Row {
        const char* what;
        bool takenOver;
        // The time of the parts before this job; -1 means unknown.
        double earlierSeconds;
        const char* state;
        double seconds;
        bool sawRunning;
    } rows[] = {
        {"set up by this run", false, 100, "Running", 101.5, false},
        {"set up by this run after a job of unknown time", false, -1, "Running", -1, false},
        {"taken over, running", true, 0, "Running", -1, true},
        {"taken over, ended when first seen", true, 0, "Completed", -1, false},
    };
    // One look 1.5 s after the start is enough. For a job set up by this run the sum is 100 + 1.5
    // = 101.5 s; with an earlier time of -1 the result stays -1 and does not become 0.5.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RunState run;
        run.earlierSeconds = row.earlierSeconds;
        JobWatch watch = startWatch(thisJob(), row.takenOver, false, t0);
        onStatus({true, "", status(row.state, kMiB), 0}, &run, &watch, t0 + milliseconds(1500));
        EXPECT_DOUBLE_EQ(row.seconds, run.seconds);
        EXPECT_EQ(row.sawRunning, run.sawRunning);
        if (row.takenOver) {
            // Checked for both rows taken over, so the time watched is kept even when the job had
            // ended at the first look. It is held apart from `seconds`, which stays -1.
            EXPECT_DOUBLE_EQ(1.5, run.watchedSeconds);
        }
    }
}

TEST(WatchStep, ALostServiceSaysWhereTheJobWasAndWhatTheFileHolds)
{
    // The file's point: 8 MiB done in a range of 64 MiB. It is behind or ahead of what was last
    // seen, depending on the row, and the message gives both figures.
    Checkpoint recorded;
    recorded.job = thisJob();
    recorded.job.length = 64 * kMiB;
    recorded.done = 8 * kMiB;
    RunState run;
    const std::string tail = ": Connection refused; the job may still be running (see tvxSyncCtl status)";
    // No status was seen yet and no file is named, so the message has neither a last figure nor a
    // clause about the file.
    EXPECT_EQ("lost the service while the job ran (before the job's first status)" + tail,
              lostWhileRunning(run, "", recorded, "Connection refused").message);
    // In the range's figures, wherever in it the job began.
    struct Row {
        const char* what;
        uint64_t resumedAt;
        size_t earlierJobs;  // of 16 MiB each
        const char* seen;
    } rows[] = {
        {"the job from the range's start", 0, 0, "3.0 MiB"},
        {"the job resumed at 48 MiB", 48 * kMiB, 0, "51.0 MiB"},
        {"the second job of the run, resumed at 8 MiB", 8 * kMiB, 1, "27.0 MiB"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        run.resumedAt = row.resumedAt;
        // assign() replaces what the row before left, and a count of 0 empties the list.
        run.earlierJobs.assign(row.earlierJobs, status("Completed", 16 * kMiB));
        run.last = status("Running", 3 * kMiB);
        const Ending e = lostWhileRunning(run, kFile, recorded, "Connection refused");
        EXPECT_EQ("lost the service while the job ran (the range was last seen with " + std::string(row.seen) +
                      " of 64.0 MiB done; " + std::string(kFile) +
                      " holds the destination up to date to 8.0 MiB of 64.0 MiB)" + tail,
                  e.message);
        EXPECT_EQ(RunOutcome::Lost, e.outcome);
        EXPECT_TRUE(e.errorOnly);
    }
    // The last row left a resume point of 8 MiB and one earlier job; without these two lines the
    // figure below would be 27.0 MiB and not 3.0 MiB.
    run.resumedAt = 0;
    run.earlierJobs.clear();
    // This is a line to say while the run goes on, and not an ending. The run continues from the
    // file's 8.0 MiB, not from the 3.0 MiB last seen, since the file holds what is known to be up
    // to date.
    EXPECT_EQ("lost the service while the job ran (the range was last seen with 3.0 MiB of 64.0 MiB done; " +
                  std::string(kFile) + " holds the destination up to date to 8.0 MiB of 64.0 MiB): Connection "
                  "refused; waiting for it to come back, to go on from 8.0 MiB",
              serviceGone(run, kFile, recorded, "Connection refused"));
}

// Once a job has ended: the run ends with it, goes on with the next part,
// or goes on from FILE's point after an ended job of its own that it took
// over and that did not complete.
TEST(JobEndStep, WhatAJobThatEndedMakesTheRunDo)
{
    const Release R = Release::RELEASED, N = Release::NOT_RELEASED, G = Release::GONE;
    const JobState C = JobState::Completed, F = JobState::Failed, A = JobState::Aborted;
    struct Row {
        const char* rule;
        JobState state;
        Release released;
        // tookOutcome marks a job that had already ended when this run took it over; lastPart says
        // that no further part follows it.
        bool tookOutcome, lastPart;
        AfterJob after;
    };
    // A completed job either ends the run or leads to the next part, whoever started it. Going on
    // from the file takes three things: the job did not complete, its end was taken over, and it
    // is no longer held. A failed job of the run's own ends the run, and so does one that could
    // not be released, since the service would still be busy.
    const std::vector<Row> rows = {
        {"the last part completed: the run ends", C, R, false, true, AfterJob::LAST_JOB},
        {"a job that failed ends the run", F, R, false, false, AfterJob::LAST_JOB},
        {"the compared part completed: its end recorded, the rest next", C, R, false, false, AfterJob::PART_ENDED},
        {"also when it was not released (the next step ends the run)", C, N, false, false, AfterJob::PART_ENDED},
        {"an ended job taken over that completed is the run's completion", C, R, true, true, AfterJob::LAST_JOB},
        {"an ended compared part taken over: the rest next", C, R, true, false, AfterJob::PART_ENDED},
        {"an ended job taken over that failed: on from FILE's point", F, R, true, true, AfterJob::GO_ON_FROM_FILE},
        {"one that was aborted, released by another client meanwhile", A, G, true, false, AfterJob::GO_ON_FROM_FILE},
        {"one not released: the run ends with it", F, N, true, true, AfterJob::LAST_JOB},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rule);
        EXPECT_EQ(row.after, afterJobEnded(row.state, row.released, row.tookOutcome, row.lastPart));
    }
    const std::string rest = "4.0 MiB from source byte 2199023255552";
    // Released by this run or gone already, the service is free for the rest, so no ending is
    // returned and the run goes on.
    EXPECT_FALSE(afterPartEnded(Release::RELEASED, false, rest).has_value());
    EXPECT_FALSE(afterPartEnded(Release::GONE, false, rest).has_value());
    // The run was interrupted too, but the failed release is judged first and makes it Lost. The
    // next call has the same interrupt with the job released, and gives Interrupted.
    std::optional<Ending> e = afterPartEnded(Release::NOT_RELEASED, true, rest);
    // Stops here if there is no ending, since `e` is dereferenced below.
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(RunOutcome::Lost, e->outcome);
    EXPECT_EQ("Lost: the job of the part up to the digests' reach was not released, so the rest (" + rest +
                  ") was not copied",
              e->message);
    e = afterPartEnded(Release::RELEASED, true, rest);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(RunOutcome::Interrupted, e->outcome);
    EXPECT_EQ("Interrupted after the part up to the digests' reach; the rest (" + rest + ") was not copied",
              e->message);
}

// The record is assembled from the run state at the end: the run's range
// from where it began, the resume file's block only once the run began it,
// and the verdict's words.
TEST(RunRecord, IsAssembledFromWhatTheRunKept)
{
    // The whole range is 64 MiB, while thisJob() is 16 MiB, so the checks can tell a figure of the
    // range from one of a job.
    RunRange range;
    range.range = thisJob();
    range.range.length = 64 * kMiB;
    range.range.sourceOffset = 4096;
    range.pastReachBlockSize = 1 << 20;
    RunState run;
    run.startTime = 1000;
    // The run began 24 MiB into the range, so its own length is 64 - 24 = 40 MiB.
    run.resumedAt = 24 * kMiB;
    run.tookOver = true;
    // A finished part of 16 MiB and a current job at 2 MiB. The figures add the two, which makes
    // the 18 MiB expected below.
    run.earlierJobs = {status("Completed", 16 * kMiB)};
    run.last = status("Running", 2 * kMiB);
    run.released = 1;
    // The first figure is the size without digests and the second the number of failed digest
    // commands. Having them at all is what sets haveReport.
    run.reports = DigestFigures{kMiB, 3};
    // The verdict is given and not worked out from the run, so the last job may still be Running
    // here; runRecord() copies the verdict's words and exit status.
    Verdict v;
    v.outcome = RunOutcome::CheckpointNotKept;
    v.exitStatus = 1;
    v.message = "Completed; the resume file was not kept up to date";

    RunRecord s = runRecord(run, range, v, 2000);
    EXPECT_EQ("checkpoint_not_kept", s.result);
    EXPECT_EQ(1, s.exitCode);
    EXPECT_EQ(v.message, s.message);
    EXPECT_EQ(40 * kMiB, s.runLength);
    EXPECT_EQ(18 * kMiB, runFigures(s).done) << "both parts' jobs";
    // The offset is the range's own: the 24 MiB already done shorten runLength but do not move the
    // start.
    EXPECT_EQ(4096u, s.sourceOffset);
    EXPECT_EQ(1u << 20, s.pastReachBlockSize);
    EXPECT_TRUE(s.haveReport && s.noDigestSize == kMiB && s.failedDigestCommands == 3);
    EXPECT_TRUE(s.tookOver);
    EXPECT_TRUE(s.resumeFile.empty() && s.wholeLength == 0) << "no FILE begun";
    EXPECT_FALSE(s.verified);
    EXPECT_EQ(1000, s.startTime);
    EXPECT_EQ(2000, s.endTime);

    // The same run again, now with the file begun and a verification result. The checks on the
    // file and on `verified` that were empty or false above must turn.
    run.resumeFile = kFile;
    // A result left at its defaults is enough, since `verified` says that a verification result is
    // there and not what it was.
    run.verify = VerifyResult();
    s = runRecord(run, range, v, 2000);
    EXPECT_EQ(kFile, s.resumeFile);
    // With a file the record gives the length of the whole range too, 64 MiB, next to the 40 MiB
    // of this run.
    EXPECT_EQ(64 * kMiB, s.wholeLength);
    EXPECT_TRUE(s.verified);
}

}  // namespace
