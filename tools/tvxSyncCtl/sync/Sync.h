#ifndef TVXSYNCCTL_SYNC_H
#define TVXSYNCCTL_SYNC_H

#include <chrono>
#include <cstdint>
#include <string>

#include "Job.h"
#include "RangeParts.h"
#include "ResumeRules.h"
#include "RunRecord.h"

class Notes;

struct SyncOptions {
    JobParams job;              // paths as given (made absolute by runSync)
    CopyShape pastReach;        // compare mode: the whole copy past the digests' reach (RangeParts.h)
    bool lengthGiven = false;  // else the source's size less the source offset
    bool verify = false;
    uint64_t maxRate = 0;      // bytes per second read from the source; 0: no limit
    bool quiet = false;        // the summary only
    bool json = false;         // the summary as one JSON object
    std::string resumeFile;    // --resume FILE: "" none
    bool resumeInStateDirectory = false;  // the default resume file of a configured pair
    bool restart = false;      // --restart: start the sync over in the resume file
    bool wait = false;         // --wait: wait for a busy service to become free, or one that is not there
    std::chrono::seconds waitBound{0};  // how long at most; 0: no bound
    // --wait: how long an ended job that a live client owns may stay
    // unreleased before this run releases it (decideHeldJob)
    std::chrono::seconds endedJobGrace = kEndedJobGrace;
    std::string metricsFile;   // --metrics-file PATH: "" none
    // --stale-after: the pair's threshold in the metrics (how old the last
    // success's pass start may grow)
    std::chrono::seconds staleAfter{36 * 3600};
    std::string pairName;      // the configuration file's NAME, else the destination path
    std::chrono::milliseconds bound{30000};  // per request to the service
};

// `tvxSyncCtl sync`: checks the job, sends set (with maxRate, which the
// service holds the source reads to) and start, watches the job to its end,
// releases it, verifies it when asked, and prints the summary. A range of
// two parts (RangeParts.h) runs their jobs one after the other. An interrupt
// (SIGINT or SIGTERM) aborts the job, waits for its final state and releases
// it; a second one stops the waiting. Only the job this run set up (or took
// over, running or ended) is ever resumed, aborted or released, but for a
// job that has ended while this run waited, that no live client owns, or
// whose live owner left it unreleased for the grace (RELEASE_ABANDONED).
// Under --wait a service that goes away is waited for, and the run goes on
// from FILE's point once it is back. Progress and notes go to `notes`, errors to standard
// error; the summary is the caller's to print.
struct SyncResult {
    int exitStatus = 1;
    RunRecord record;
    // Whether the summary is printed: a refusal or a lost service says its
    // message on standard error, and gives the summary only with --json.
    bool printSummary = true;
};
SyncResult runSync(const SyncOptions& options, Notes& notes);

#endif
