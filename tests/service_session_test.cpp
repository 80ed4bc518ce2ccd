// The client's typed view of the service (ServiceSession) against the real
// service, and against stand-ins that answer as an older service or as no
// service does.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "GuardedRequests.h"
#include "Report.h"
#include "ServiceSession.h"
#include "support/Client.h"
#include "support/Harness.h"
#include "support/Launchers.h"
#include "support/Paths.h"
#include "support/StandIn.h"

using namespace tvxtest;
using std::chrono::milliseconds;

namespace {

JobParams smallJob()
{
    JobParams j;
    j.source = "/dev/nosuchsource";
    j.dest = "/dev/nosuchdest";
    j.length = 1 << 20;
    return j;
}

TEST(ServiceSession, EveryAnswerOfTheServiceIsTyped)
{
    TVX_REQUIRE_PRIVATE_TMP();
    Service service("tvxSyncSvc");
    ASSERT_TRUE(service.ok());
    const ServiceSession session(milliseconds(10000));
    // The requests that act on a job go out under the client-wide lock.
    std::string why;
    const std::optional<ClientLock> hold = session.lock("set", &why);
    ASSERT_TRUE(hold.has_value()) << why;

    StatusAnswer st = session.status();
    ASSERT_TRUE(st.ok()) << st.text;
    EXPECT_EQ(JobState::Free, st.status.state);
    EXPECT_EQ(service.child().pid(), st.servedBy);
    std::optional<JobReport> report = session.report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(0u, report->job);
    EXPECT_EQ(JobState::Null, report->releasedState);  // nothing released yet

    struct Step {
        const char* what;
        std::function<Answer()> send;
        Answer::Kind kind;
        Refusal refusal;  // REFUSED
        JobState after;
    };
    JobParams bad = smallJob();
    bad.blockCount = 0;
    const Step steps[] = {
        {"a control command in the wrong state", [&] { return session.abort(*hold); }, Answer::REFUSED,
         Refusal::BAD_STATE, JobState::Free},
        {"resume of nothing", [&] { return session.resume(*hold); }, Answer::REFUSED, Refusal::BAD_STATE, JobState::Free},
        {"a set with a value no job runs with", [&] { return session.set(*hold, bad); }, Answer::REFUSED,
         Refusal::BAD_PARAMETERS, JobState::Free},
        {"a set, done", [&] { return session.set(*hold, smallJob()); }, Answer::DONE, Refusal::OTHER, JobState::Ready},
        {"a set while a job is held", [&] { return session.set(*hold, smallJob()); }, Answer::REFUSED, Refusal::NOT_FREE,
         JobState::Ready},
        {"a release of a job never started", [&] { return session.release(*hold); }, Answer::DONE, Refusal::OTHER,
         JobState::Free},
        {"a set again", [&] { return session.set(*hold, smallJob()); }, Answer::DONE, Refusal::OTHER, JobState::Ready},
        {"a start (of disks that are not there: the job fails)", [&] { return session.start(*hold); }, Answer::DONE,
         Refusal::OTHER, JobState::Failed},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const Answer a = s.send();
        EXPECT_EQ(s.kind, a.kind) << a.text;
        if (a.kind == Answer::REFUSED) {
            EXPECT_EQ(static_cast<int>(s.refusal), static_cast<int>(a.refusal)) << a.text;
        }
        // The start returns before the stages fail the job.
        ASSERT_TRUE(pollUntil([&] { return session.status().status.state == s.after; }, milliseconds(20000)))
            << jobStateName(session.status().status.state);
    }
    st = session.status();
    EXPECT_TRUE(isThisJob(st.status, smallJob()));
    // echo's rate: none shown for a job without one, the rate of one with it.
    EchoAnswer echo = session.echo();
    ASSERT_TRUE(echo.ok()) << echo.text;
    EXPECT_FALSE(echo.hasMaxRate);
    report = session.report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(2u, report->job);
    EXPECT_TRUE(session.release(*hold).done());
    report = session.report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(2u, report->releasedJob);
    EXPECT_EQ(JobState::Failed, report->releasedState);
    JobParams limited = smallJob();
    limited.maxRate = 3 << 20;
    ASSERT_TRUE(session.set(*hold, limited).done());
    echo = session.echo();
    ASSERT_TRUE(echo.ok()) << echo.text;
    EXPECT_TRUE(echo.hasMaxRate);
    EXPECT_EQ(limited.maxRate, echo.maxRate);
    EXPECT_TRUE(session.release(*hold).done());

    // A request the service's one read cannot take whole is never sent.
    JobParams longPaths = smallJob();
    longPaths.source = "/" + std::string(600, 's');
    longPaths.dest = "/" + std::string(600, 'd');
    const Answer tooLong = session.set(*hold, longPaths);
    EXPECT_EQ(Answer::NO_ANSWER, tooLong.kind);
    EXPECT_NE(std::string::npos, tooLong.text.find("reads at most 1023; nothing was sent")) << tooLong.text;
    EXPECT_EQ(JobState::Free, session.status().status.state);
}

// Unix time now, in milliseconds.
uint64_t nowMillis()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// report gives a job's start and end in Unix time: none before start, the
// start alone while it runs, both once it has ended (the end when its final
// state was set, not when its first stage handed out its last block), and
// the released job's after release. The job is a whole copy of four blocks
// held to two blocks a second, so that it runs for more than a second after
// the local read stage has labelled its last block.
TEST(ServiceSession, ReportGivesTheJobsStartAndEndInUnixTime)
{
    TVX_REQUIRE_PRIVATE_TMP();
    TempDir dir;
    writeFile(dir.file("src.img"), randomBytes(256 << 10, 1));
    writeFile(dir.file("dest.img"), std::string(256 << 10, 'd'));
    StorageEmu emu({dir.file("src.img")}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    Service service;
    ASSERT_TRUE(service.ok());
    const ServiceSession session(milliseconds(10000));
    JobParams j;
    j.source = dir.file("src.img");
    j.dest = dir.file("dest.img");
    j.length = 256 << 10;
    j.maxRate = 128 << 10;
    std::string why;
    const std::optional<ClientLock> hold = session.lock("set", &why);
    ASSERT_TRUE(hold.has_value()) << why;
    ASSERT_TRUE(session.set(*hold, j).done());
    std::optional<JobReport> r = session.report();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->hasTimes);
    EXPECT_EQ(0u, r->startTime);
    EXPECT_EQ(0u, r->endTime);

    const uint64_t before = nowMillis();
    ASSERT_TRUE(session.start(*hold).done());
    r = session.report();
    ASSERT_TRUE(r.has_value());
    EXPECT_GE(r->startTime, before);
    EXPECT_EQ(0u, r->endTime) << "an end while the job runs";
    ASSERT_TRUE(pollUntil([&] { return isFinal(session.status().status.state); }, milliseconds(20000)));
    const uint64_t after = nowMillis();
    r = session.report();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(JobState::Completed, session.status().status.state);
    EXPECT_GE(r->startTime, before);
    EXPECT_LE(r->endTime, after);
    // Blocks read at 0, 0.5, 1 and 1.5 s after the start.
    EXPECT_GE(r->endTime, r->startTime + 1400) << "the end is not the job's end";
    const uint64_t start = r->startTime, end = r->endTime;

    ASSERT_TRUE(session.release(*hold).done());
    r = session.report();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(0u, r->startTime);
    EXPECT_EQ(0u, r->endTime);
    EXPECT_EQ(start, r->releasedStartTime);
    EXPECT_EQ(end, r->releasedEndTime);
}

// The report's times as the client reads them, and a report whose times
// are missing (an older service) or half there.
TEST(ServiceSession, ReportTimesParse)
{
    struct Case {
        const char* text;
        bool ok;
        uint64_t millis;
    } cases[] = {
        {"0", true, 0},
        {"1767430000.123", true, 1767430000123},
        {"1767430000.5", true, 1767430000500},
        {"1767430000", true, 1767430000000},
        {"", false, 0},
        {".5", false, 0},
        {"17.", false, 0},
        {"17.1234", false, 0},
        {"-1", false, 0},
        {"1e9", false, 0},
        {"18446744073709552", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t millis = 0;
        EXPECT_EQ(c.ok, parseReportTime(c.text, &millis));
        if (c.ok) {
            EXPECT_EQ(c.millis, millis);
        }
    }
    const std::string counters = "Job=1\nNoDigestSize=0\nFailedDigestCommands=0\n\nReleasedJob=0\nReleasedStatus=\n"
                                 "ReleasedReadLocalSize=0\nReleasedSameDataSize=0\nReleasedReadRemoteSize=0\n"
                                 "ReleasedWriteLocalSize=0\nReleasedUsedSeconds=0\nReleasedNoDigestSize=0\n"
                                 "ReleasedFailedDigestCommands=0\n";
    JobReport r;
    ASSERT_TRUE(parseReport(counters, &r));
    EXPECT_FALSE(r.hasTimes);
    EXPECT_FALSE(parseReport(counters + "StartTime=1.5\nEndTime=0\n", &r)) << "two of the four times";
    ASSERT_TRUE(parseReport(counters + "StartTime=1.5\nEndTime=0\nReleasedStartTime=0\nReleasedEndTime=2\n", &r));
    EXPECT_TRUE(r.hasTimes);
    EXPECT_EQ(1500u, r.startTime);
    EXPECT_EQ(2000u, r.releasedEndTime);
    // The report as a handed-over outcome words it keeps the times.
    JobReport back;
    ASSERT_TRUE(parseReport(reportText(r), &back)) << reportText(r);
    EXPECT_TRUE(back.hasTimes);
    EXPECT_EQ(1500u, back.startTime);
    EXPECT_EQ(0u, back.endTime);
    EXPECT_EQ(2000u, back.releasedEndTime);
}

// A request meant for a job goes to that job alone: not to the one of the
// same parameters set up after it was released, nor to a job of another
// service.
TEST(ServiceSession, AGuardedRequestActsOnlyOnTheJobItMeans)
{
    TVX_REQUIRE_PRIVATE_TMP();
    Service service("tvxSyncSvc");
    ASSERT_TRUE(service.ok());
    const ServiceSession session(milliseconds(10000));
    const std::string set = "set --source=/dev/nosuchsource --dest=/dev/nosuchdest --length=1048576";
    ASSERT_EQ("", request(set));
    JobStatus st;
    JobRef first, again;
    std::string why;
    ASSERT_TRUE(lookAtJob(session, &st, &first, &why)) << why;
    EXPECT_EQ(1u, first.number);
    EXPECT_EQ(service.child().pid(), first.service);
    EXPECT_TRUE(isThisJob(st, smallJob()));
    ASSERT_EQ("", request("release"));
    ASSERT_EQ("", request(set));
    ASSERT_TRUE(lookAtJob(session, &st, &again, &why)) << why;
    JobRef elsewhere = again;
    elsewhere.service = again.service + 1;

    const struct {
        const char* what;
        std::function<Guarded()> send;
    } notMeant[] = {
        {"start of the job released", [&] { return guardedStart(session, first); }},
        {"resume of the job released", [&] { return guardedResume(session, first); }},
        {"abort of the job released", [&] { return guardedAbort(session, first); }},
        {"release of the job released", [&] { return guardedRelease(session, first, false); }},
        {"start of another service's job", [&] { return guardedStart(session, elsewhere); }},
        {"release of another service's job", [&] { return guardedRelease(session, elsewhere, false); }},
    };
    for (const auto& r : notMeant) {
        SCOPED_TRACE(r.what);
        const Guarded g = r.send();
        EXPECT_EQ(Guarded::OTHER_JOB, g.kind) << g.why;
        EXPECT_EQ(JobState::Ready, session.status().status.state) << "sent all the same";
    }

    EXPECT_EQ(Guarded::NOT_ENDED, guardedRelease(session, again, true).kind);
    Guarded g = guardedStart(session, again);
    ASSERT_EQ(Guarded::SENT, g.kind) << g.why;
    EXPECT_TRUE(g.answer.done()) << g.answer.text;
    ASSERT_TRUE(pollUntil([&] { return session.status().status.state == JobState::Failed; }, milliseconds(20000)));
    g = guardedRelease(session, again, true);
    ASSERT_EQ(Guarded::SENT, g.kind) << g.why;
    EXPECT_TRUE(g.answer.done()) << g.answer.text;
    ASSERT_TRUE(g.report.has_value()) << "the report seen in the hold";
    EXPECT_EQ(2u, g.report->job);
    EXPECT_EQ(JobState::Free, session.status().status.state);
}

TEST(ServiceSession, WhatAnOlderServiceOrNoServiceAnswers)
{
    TVX_REQUIRE_PRIVATE_TMP();
    removePath(kControlSocket);
    const ServiceSession session(milliseconds(2000));
    std::string why;
    const std::optional<ClientLock> hold = session.lock("set", &why);
    ASSERT_TRUE(hold.has_value()) << why;
    {
        // A service without `report` answers "Help message" to it: no report,
        // as to a status that is none.
        StandIn older("Help message");
        ASSERT_TRUE(older.ok());
        EXPECT_FALSE(session.report().has_value());
        const StatusAnswer st = session.status();
        EXPECT_EQ(StatusAnswer::NOT_A_STATUS, st.kind);
        EXPECT_EQ("Help message", st.text);
        const Answer a = session.start(*hold);
        EXPECT_TRUE(a.refused(Refusal::UNKNOWN_COMMAND)) << a.text;
        const EchoAnswer echo = session.echo();
        EXPECT_EQ(EchoAnswer::NOT_PARAMETERS, echo.kind);
        EXPECT_EQ("Help message", echo.text);
        EXPECT_EQ((std::vector<std::string>{"report", "status", "start", "echo"}), older.requests());
    }
    {
        // A text that is none of the service's refusals is a refusal all the
        // same, kept as it came.
        StandIn odd("Busy\n");
        ASSERT_TRUE(odd.ok());
        const Answer a = session.release(*hold);
        EXPECT_TRUE(a.refused(Refusal::OTHER));
        EXPECT_EQ("Busy\n", a.text);
    }
    // No service: no answer, and why.
    const Answer none = session.abort(*hold);
    EXPECT_EQ(Answer::NO_ANSWER, none.kind);
    EXPECT_NE(std::string::npos, none.text.find(kControlSocket)) << none.text;
    EXPECT_EQ(StatusAnswer::NO_ANSWER, session.status().kind);
    EXPECT_FALSE(session.report().has_value());
}

}  // namespace
