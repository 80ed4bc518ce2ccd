#ifndef TVXSYNCCTL_RESUMERULES_H
#define TVXSYNCCTL_RESUMERULES_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "Checkpoint.h"
#include "DiskIdentity.h"
#include "Job.h"
#include "Report.h"
#include "StatusText.h"

// The rules of `sync --resume FILE`, as functions of what they judge: what
// FILE records, what this run asks for, what the service holds and what its
// job's status shows go in; what the run does comes out, with the words it
// says. No I/O and no clock: the sync run reads FILE, identifies the disks,
// asks the service, and then does what the rules decide.
//
// A point of FILE is relied on only while everything it records still
// holds, and a job in the service becomes this run's only when it writes
// nothing this sync would not, from where FILE's point lets it count.

// What this run asks for.
struct ResumeRequest {
    std::string file;         // FILE's path, for the messages
    JobParams job;            // the whole range, with absolute paths
    bool restart = false;     // --restart
    DiskIdentity sourceDisk;  // the disks the paths name now
    DiskIdentity destDisk;
    uint32_t pastReachBlockSize = 0;  // the range's whole copy past the digests' reach: its block size; 0: none
    uint64_t now = 0;                 // Unix seconds: the start of a pass that begins with this run
};

// Where a run with FILE begins.
struct ResumeStart {
    enum Kind {
        NEW_PASS,  // from 0: no FILE yet, --restart, a completed sync, or a point made on unknown disks
        RESUME,    // from FILE's point
        REFUSE,    // FILE records another sync, other disks, or nothing readable
    };
    Kind kind = REFUSE;
    // NEW_PASS and RESUME: what FILE records from here on: the request's
    // range and disks, `done` where this run begins, not complete; the
    // pass's start: the request's `now` for a new pass, FILE's for one
    // resumed (0 when FILE does not know it).
    Checkpoint whole;
    std::string note;     // a line to show as the run begins; "" for none
    std::string refusal;  // REFUSE: the message
};

ResumeStart resumeStart(const ResumeFile& file, const ResumeRequest& request);

// How long a job that has ended and that a live client owns (JobOwner.h)
// may stay unreleased, from when a waiting run first sees it so, before
// that run releases it in the owner's place (handing the owner its
// outcome first). A client that watches its own job releases it within
// moments of its end; one stopped (SIGSTOP, Ctrl-Z, a paused machine) may
// come back. The service keeps no end time, so the grace is counted by the
// run that waits. An ended job that no live client owns has nobody left to
// release it: it is released at once.
constexpr std::chrono::seconds kEndedJobGrace{600};

// The sync a run is, as the rules about the service's job see it.
struct SyncPlan {
    std::string file;      // "" without --resume: no job of the service is ever this run's
    bool restart = false;  // --restart
    Checkpoint whole;      // the whole range, how far FILE holds it done, and its disks
    bool wait = false;     // --wait: the run waits for the service rather than refuse
    std::chrono::seconds endedGrace = kEndedJobGrace;
    std::chrono::seconds waitBound{0};  // --wait: how long at most; 0: no bound
};

// A live client that owns the service's job (its owner lock, JobOwner.h).
struct JobOwnerSeen {
    pid_t pid = 0;
    bool stopped = false;  // its process is stopped (SIGSTOP, Ctrl-Z)
};

// The job the service holds when this run's `set` is refused as not free.
struct HeldJob {
    JobStatus status;
    // Whether the service has FILE's very disks open (openIn): asked of the
    // process that answered the status, for a Running or Paused job.
    bool sourceOpen = false;
    bool destOpen = false;
    // How long this run has seen the job ended (the same job, in the same
    // final state) and unreleased; nothing while it has not ended.
    std::optional<std::chrono::seconds> seenEndedFor;
    // The live client that owns the job; nothing when no live client holds
    // its lock (its owner has died, or nobody owned it: a raw `start`).
    std::optional<JobOwnerSeen> owner;
};

// What becomes of the held job.
struct HeldJobDecision {
    enum Kind {
        TAKE_OVER,      // a part of this sync left by a run killed before its end: now this run's
        // Any other job that has ended while this run waited (--wait), that
        // no live client owns, or whose live owner left it unreleased for the
        // grace: it would hold the service for ever. Its outcome is read and
        // said (abandonedJobReleased), handed to its live owner first
        // (`handOff`), then it is released.
        RELEASE_ABANDONED,
        BUSY,           // another job, or one this run may not take: refused, or waited for
    };
    // What a job taken over needs first, by its state. One that has ended
    // (TAKE_OUTCOME) gives the run its outcome: its end is recorded as the
    // end of a job this run watched would be (FILE records its end, or the
    // point a failed or aborted job allows, and the run goes on from there).
    enum Then { WATCH, START, RESUME_IT, TAKE_OUTCOME };
    Kind kind = BUSY;
    Then then = WATCH;  // TAKE_OVER
    uint64_t began = 0;  // TAKE_OVER: where in the whole range the job began
    // TAKE_OVER: the held job's parameters, as this run would set them;
    // RELEASE_ABANDONED: as the status shows them.
    JobParams job;
    bool handOff = false;  // RELEASE_ABANDONED: a live client owns the job: its outcome is handed to it first
    // TAKE_OVER: said at once (of one that has ended, on standard error
    // even with --quiet: the journal keeps what became of it)
    std::string note;
    std::string why;     // BUSY: what the service holds and why it is not this run's
};

// Only a job that this run set up, took over, or found to be a part of its
// own sync that no live client owns is ever touched, with the one
// exception of RELEASE_ABANDONED.
HeldJobDecision decideHeldJob(const HeldJob& held, const SyncPlan& plan);

// The line a waiting run says (once) about the job it waits for.
std::string waitingLine(const HeldJob& held, const SyncPlan& plan);

// The line said on standard error when an abandoned job has been released:
// why (no live owner, or how long its live owner left it), its disks, range
// and mode, and its outcome (final state and counters from its status; in
// compare mode the digests from its `report` when the service has one), so
// that the journal keeps what became of it.
std::string abandonedJobReleased(const HeldJob& held, const std::optional<JobReport>& report);

// How many bytes from the start of a running job's range have passed the
// write stage, from its status: only the write stage hands a buffer back
// to be read into again, in block order and after its write has returned,
// so with `count` buffers of `blockSize` bytes everything below
// `readLocal` - count * blockSize has been written. Whole blocks; 0 early
// in the job.
uint64_t writtenBelow(uint64_t readLocal, uint32_t count, uint32_t blockSize);

// The part of the whole range `whole` from `from` on: the job that a run
// starting there sets up.
JobParams restOf(const JobParams& whole, uint64_t from);

// The job this run watches: it began at `base` of the whole range, with the
// parameters `job` (its range is the rest of its part of the whole one).
struct JobPart {
    uint64_t base = 0;
    JobParams job;
};

// What FILE may record next.
struct Point {
    uint64_t done = 0;
    bool complete = false;
};

// The point that the status `st` of the job `part` lets FILE record (with
// `complete`, the job's end: its whole range, and the sync's completion when
// the job's range ends where the sync's does), never below the point
// `recorded` holds; nothing when that is what FILE holds already (and it
// has been written once, `savedOnce`).
std::optional<Point> pointToRecord(const Checkpoint& recorded, bool savedOnce, const JobPart& part,
                                   const JobStatus& st, bool complete);

// Whether the job's end lets FILE record the sync as complete: a job that
// ended Completed wrote (or found equal) its whole range, whatever its
// verification finds afterwards. A verification that finds differences
// (the source written during the pass), is interrupted or fails says
// nothing of the range's point; it is what makes the next run of FILE
// start a new pass over the whole range, which brings it up to date and
// verifies it again. Recorded below the end instead, every later run would
// resume near the end and never pass over the differing blocks again.
bool completeAtJobEnd(JobState final);

#endif
