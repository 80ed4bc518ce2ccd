#include "ResumeRules.h"

#include "Format.h"
#include "Program.h"
#include "RangeParts.h"

namespace {

const uint64_t kSector = 512;

const char kRestartHint[] = "; give another --resume file, or --restart to start this sync over in it";
const char kLetItEnd[] =
    "let it end and release it (tvxSyncCtl release), or abort it (tvxSyncCtl abort, then release), and run this "
    "again";

// The service's job in words, for a refusal.
std::string holds(const JobStatus& st)
{
    return "the service holds another job (" + st.value("SourceDisk") + " from byte " + st.value("SourceOffset") +
           " to " + st.value("DestinationDisk") + " from byte " + st.value("DestinationOffset") + ", " +
           st.value("Length") + " bytes, " + jobStateName(st.state) + ")";
}

HeldJobDecision busy(const std::string& why)
{
    HeldJobDecision d;
    d.kind = HeldJobDecision::BUSY;
    d.why = why;
    return d;
}

// "1 minute", "2 minutes", "45 s".
std::string graceText(std::chrono::seconds grace)
{
    const long long s = grace.count();
    if (s <= 0 || s % 60 != 0) return std::to_string(s) + " s";
    return std::to_string(s / 60) + (s == 60 ? " minute" : " minutes");
}

// What a refusal says after holds() of a job that has ended: nobody may be
// left to release it, so the command that does is named.
std::string endedNotReleased(std::chrono::seconds grace)
{
    return ", which has ended and is not released: 'tvxSyncCtl status' shows how it ended, and 'tvxSyncCtl "
           "release' frees the service (a sync with --wait releases such a job itself once it has stayed "
           "unreleased for " + graceText(grace) + ")";
}

// The rules of a job that may be a part of this sync (decideHeldJob).
HeldJobDecision partOfThisSync(const HeldJob& held, const SyncPlan& plan);

}  // namespace

// A FILE's point is relied on only when everything it records still holds:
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
ResumeStart resumeStart(const ResumeFile& file, const ResumeRequest& request)
{
    ResumeStart start;
    start.kind = ResumeStart::NEW_PASS;
    start.whole.job = request.job;
    start.whole.pastReachBlockSize = request.pastReachBlockSize;
    start.whole.sourceDisk = request.sourceDisk;
    start.whole.destDisk = request.destDisk;
    auto refuse = [&start](const std::string& message) {
        start.kind = ResumeStart::REFUSE;
        start.refusal = message + kRestartHint;
        return start;
    };
    if (file.kind == ResumeFile::MISSING || request.restart) return start;
    if (file.kind == ResumeFile::UNREADABLE) return refuse(file.error);

    const Checkpoint& found = file.record;
    const std::string differs = checkpointMismatch(found, request.job, request.pastReachBlockSize);
    if (!differs.empty()) return refuse(request.file + " records another sync (" + differs + ")");
    if (!found.identified) {
        start.note = std::string(kProgram) + ": " + request.file +
                     " was written by an older tvxSyncCtl that did not record which disks it was made on: starting "
                     "a new pass over the whole range";
        return start;
    }
    struct Disk {
        const char* what;
        const std::string& path;
        const DiskIdentity& recorded;
        const DiskIdentity& now;
    };
    const Disk disks[] = {{"source", request.job.source, found.sourceDisk, request.sourceDisk},
                          {"destination", request.job.dest, found.destDisk, request.destDisk}};
    for (const Disk& d : disks) {
        const std::string change = identityDifference(d.recorded, d.now);
        if (!change.empty()) {
            return refuse(d.path + " is no longer the " + d.what + " disk that " + request.file + " records (" +
                          change + "; recorded: " + d.recorded.describe() + "; now: " + d.now.describe() + ")");
        }
    }
    if (found.complete) {
        start.note = std::string(kProgram) + ": " + request.file +
                     " records a completed sync: starting a new pass over the whole range";
        return start;
    }
    start.kind = ResumeStart::RESUME;
    start.whole.done = found.done;
    // Compare mode asks for digests of whole sectors: the job starts on one
    // (past the digests' reach too, where it costs nothing).
    if (request.job.microscan) start.whole.done -= start.whole.done % kSector;
    if (start.whole.done > 0) {
        start.note = "resuming at " + formatBytes(start.whole.done) + " of " + formatBytes(request.job.length);
    }
    return start;
}

// The service's job becomes this run's when it is the part of this sync
// that a run killed before its end left behind:
//  - a job of the same disks that began inside one of the range's parts
//    (RangeParts.h: the whole range, or a compare-mode one up to the
//    digests' reach and a whole copy past it), with that part's block size
//    and mode, and ends where that part ends, and
//  - began at or below the point FILE holds: everything below its start is
//    then durable already, and what it writes from its start on counts as
//    this sync's, from its start only.
// A job that began past the point would leave the bytes between unwritten,
// whoever set it up: it is refused, never taken over. --restart takes
// nothing over. A running or paused job must have the very disks FILE names
// open: the service opened its paths when it started, and a link pointed
// elsewhere since would make its points another disk's. A job that has
// ended has nothing open any more: it is released (after its outcome is
// read) and counts for nothing. One never started opens the paths when it
// starts.
//
// Any other job is busy: refused, or waited for under --wait. The one
// exception is a job that has ended (Completed, Failed, Aborted) and that
// a waiting run has seen stay so, unreleased, for the grace: a client that
// watches its job releases it at its end, so such a job was left by one
// that is gone (killed, or a raw `start` nobody followed), and it would
// hold the service, and every waiting run of every pair, for ever. A job
// that has not ended (Ready included: it may be about to start) is never
// released this way.
HeldJobDecision decideHeldJob(const HeldJob& held, const SyncPlan& plan)
{
    HeldJobDecision d = partOfThisSync(held, plan);
    if (d.kind != HeldJobDecision::BUSY || !isFinal(held.status.state) || !plan.wait || !held.seenEndedFor ||
        *held.seenEndedFor < plan.endedGrace) {
        return d;
    }
    JobParams shown;
    if (!jobShown(held.status, &shown)) return d;  // a status that names no job it could be told by
    HeldJobDecision abandoned;
    abandoned.kind = HeldJobDecision::RELEASE_ABANDONED;
    abandoned.job = shown;
    return abandoned;
}

std::string waitingLine(const HeldJob& held, const SyncPlan& plan)
{
    const JobStatus& st = held.status;
    const std::string job = "the service's other job (" + st.value("SourceDisk") + " to " +
                            st.value("DestinationDisk") + ", " + jobStateName(st.state) + ")";
    if (!isFinal(st.state)) return "waiting for " + job + " to end and be released";
    return "waiting for " + job + ", which has ended, to be released; this run releases it if it stays "
           "unreleased for " + graceText(plan.endedGrace);
}

std::string abandonedJobReleased(const JobStatus& st, const std::optional<JobReport>& report,
                                 std::chrono::seconds seenEndedFor)
{
    std::string line = "released the service's other job, which had ended and stayed unreleased for " +
                       std::to_string(seenEndedFor.count()) + " s: " + st.value("SourceDisk") + " from byte " +
                       st.value("SourceOffset") + " to " + st.value("DestinationDisk") + " from byte " +
                       st.value("DestinationOffset") + ", " + formatBytes(st.length) + ", " +
                       (st.microscan ? "compare mode" : "whole copy") + "; it ended " + jobStateName(st.state) +
                       " after " + formatBytes(doneBytes(st)) + " of " + formatBytes(st.length) + " (" +
                       formatBytes(st.sameDataSize) + " equal, " + formatBytes(st.writeLocalSize) + " copied";
    if (st.microscan && report && report->job != 0) {
        const uint64_t failed = report->failedDigestCommands;
        line += ", " + formatBytes(report->noDigestSize) + " without a digest, " + std::to_string(failed) +
                (failed == 1 ? " failed digest command" : " failed digest commands");
    }
    return line + ")";
}

namespace {

HeldJobDecision partOfThisSync(const HeldJob& held, const SyncPlan& plan)
{
    const JobStatus& st = held.status;
    const std::string notOurs =
        holds(st) + (isFinal(st.state) ? endedNotReleased(plan.endedGrace) : std::string("; see tvxSyncCtl status"));
    if (plan.file.empty()) return busy(notOurs);
    const JobParams& w = plan.whole.job;
    uint64_t srcOff = 0, dstOff = 0, blockSize = 0, count = 0, align = 0;
    if (!parseSize(st.value("SourceOffset"), &srcOff) || !parseSize(st.value("DestinationOffset"), &dstOff) ||
        !parseSize(st.value("BlockSize"), &blockSize) || !parseSize(st.value("BlockCount"), &count) ||
        !parseSize(st.value("AlignSize"), &align)) {
        return busy(notOurs);
    }
    if (st.value("SourceDisk") != w.source || st.value("DestinationDisk") != w.dest || srcOff < w.sourceOffset ||
        dstOff < w.destOffset || srcOff - w.sourceOffset != dstOff - w.destOffset) {
        return busy(notOurs);
    }
    const uint64_t began = srcOff - w.sourceOffset;
    // (A held job's buffers are its own: the part's count does not matter.)
    const std::vector<RangePart> parts = rangeParts(w, {plan.whole.pastReachBlockSize, w.blockCount});
    const RangePart& part = parts[partAt(parts, began)];
    if (blockSize != part.job.blockSize || st.microscan != part.job.microscan ||
        srcOff + st.length != part.job.sourceOffset + part.job.length) {
        return busy(notOurs);
    }
    if (plan.restart) {
        return busy(holds(st) + ", a part of this sync that began at " + formatBytes(began) +
                    "; --restart never takes a job over: " + kLetItEnd);
    }
    if (began > plan.whole.done) {
        return busy(holds(st) + ", which began at " + formatBytes(began) + " of this sync's range, past the point " +
                    plan.file + " holds (" + formatBytes(plan.whole.done) +
                    "): taking it over would leave the bytes between unwritten; " + kLetItEnd);
    }
    const bool opensNothing = st.state != JobState::Running && st.state != JobState::Paused;
    if (!opensNothing && !(held.sourceOpen && held.destOpen)) {
        return busy(holds(st) + ", a part of this sync whose disks the service does not have open as the ones " +
                    plan.file + " names (a path may name another disk since it began); " + kLetItEnd);
    }
    HeldJobDecision d;
    d.began = began;
    d.job = restOf(part.job, began - part.from);
    d.job.blockCount = static_cast<uint32_t>(count);
    d.job.alignSize = static_cast<uint32_t>(align);
    // The status must show the very job that this run would have set up
    // from there (count and alignment are the held job's own).
    if (!isThisJob(st, d.job)) return busy(notOurs);
    if (isFinal(st.state)) {
        d.kind = HeldJobDecision::RELEASE_ENDED;
        d.note = std::string(kProgram) + ": the service's job of this sync had ended (" + jobStateName(st.state) +
                 "): released it";
        return d;
    }
    d.kind = HeldJobDecision::TAKE_OVER;
    d.then = st.state == JobState::Ready    ? HeldJobDecision::START
             : st.state == JobState::Paused ? HeldJobDecision::RESUME_IT
                                            : HeldJobDecision::WATCH;
    d.note = "taking over the service's job of this sync, which began at " + formatBytes(began) + " of " +
             formatBytes(w.length);
    if (parts.size() > 1) {
        d.note += part.pastReach ? " (its whole copy past the digests' reach)" : " (its part up to the digests' reach)";
    }
    return d;
}

}  // namespace

JobParams restOf(const JobParams& whole, uint64_t from)
{
    JobParams part = whole;
    part.sourceOffset = whole.sourceOffset + from;
    part.destOffset = whole.destOffset + from;
    part.length = whole.length - from;
    return part;
}

uint64_t writtenBelow(uint64_t readLocal, uint32_t count, uint32_t blockSize)
{
    const uint64_t inFlight = static_cast<uint64_t>(count) * blockSize;
    if (readLocal <= inFlight || blockSize == 0) return 0;
    const uint64_t below = readLocal - inFlight;
    return below - below % blockSize;
}

std::optional<Point> pointToRecord(const Checkpoint& recorded, bool savedOnce, const JobPart& part,
                                   const JobStatus& st, bool complete)
{
    Point p;
    // A part's end is not the sync's: the point moves on to the next part.
    p.complete = complete && part.base + part.job.length == recorded.job.length;
    p.done = part.base +
             (complete ? part.job.length : writtenBelow(st.readLocalSize, part.job.blockCount, part.job.blockSize));
    if (p.done <= recorded.done && p.complete == recorded.complete && savedOnce) return std::nullopt;
    if (p.done < recorded.done) p.done = recorded.done;
    return p;
}

bool completeAtJobEnd(JobState final) { return final == JobState::Completed; }
