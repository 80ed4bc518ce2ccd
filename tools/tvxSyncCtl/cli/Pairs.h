#ifndef TVXSYNCCTL_PAIRS_H
#define TVXSYNCCTL_PAIRS_H

#include <string>
#include <vector>

#include "Checkpoint.h"
#include "Metrics.h"

// `tvxSyncCtl pairs`: every pair configured in the pairs' directory
// (NAME.conf, as the units read them) at a glance, from what the runs leave
// behind: the pair's resume file and the metrics file its configuration
// names. Nothing is asked of the service, and nothing is written but with
// --metrics-file.

// How one pair stands, as its files tell it.
struct PairView {
    std::string name;
    std::string config;      // the NAME.conf file
    std::string refused;     // why the configuration cannot be used; "" when it can (the rest is then set)
    std::string source, dest;
    std::string resumeFile;  // where its runs keep the resume point
    std::string metricsFile; // "" when the configuration names none

    bool neverRan = false;   // neither a resume file nor a sample of the pair in the metrics file
    // The last run, from the metrics file.
    bool lastRunKnown = false;
    std::string lastResult;  // the result word of --json
    int lastExitStatus = 0;
    double lastEnd = 0;      // Unix time
    double lastSuccessEnd = 0;        // 0: no success recorded
    double lastSuccessPassStart = 0;  // the start of the last completed pass; 0: not recorded
    // The resume file.
    ResumeFile::Kind resumeKind = ResumeFile::MISSING;
    std::string resumeError;  // UNREADABLE
    uint64_t resumeDone = 0, resumeLength = 0;
    bool resumeComplete = false;
    // Now: "running", "waiting" (for the service or another pair's job),
    // "stalled" (a run in progress whose heartbeat is older than
    // kStalledAfterSeconds: its client was killed), or "idle".
    std::string now = "idle";
    double heartbeat = 0;
};

// A run in progress that has not written its heartbeat for this long has
// lost its client (the alert TvxSyncRunStalled's bound).
constexpr double kStalledAfterSeconds = 600;

// The view of one pair from what its files said: its series in the metrics
// file (none when it names no metrics file) and its resume file, at `now`
// (Unix time). `view` comes with name, config and paths set.
void judgePair(PairView* view, const PairSeries& series, const ResumeFile& resume, double now);

// The views as the text lines of `pairs` (a header, then one line a pair;
// times in local time) and as the JSON array of `pairs --json`.
std::string pairsText(const std::vector<PairView>& views);
std::string pairsJson(const std::vector<PairView>& views);

struct PairsOptions {
    std::string configDir = "/etc/tvxSyncSvc";
    bool json = false;
    std::string metricsFile;  // --metrics-file PATH: write tvxsync_pair_configured there instead of the view
};

// Runs `pairs`: the view on standard output, or with a metrics file the
// family of the configured pairs written into it. Exit status 0; 1 when the
// directory cannot be read, a pair's configuration is refused (its line says
// why) or the metrics file cannot be written.
int runPairs(const PairsOptions& options);

#endif
