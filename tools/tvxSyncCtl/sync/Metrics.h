#ifndef TVXSYNCCTL_METRICS_H
#define TVXSYNCCTL_METRICS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The metrics file of `sync --metrics-file PATH`: the last run of each pair
// in the Prometheus text exposition format, for a monitoring system to read
// (node_exporter's textfile collector reads every *.prom file of its
// directory), and the run in progress. Families, all gauges labelled with
// the pair:
//
//   tvxsync_last_run_success                     1 when the run exited 0
//   tvxsync_last_run_exit_status                 the run's exit status
//   tvxsync_last_run_result{result="..."}        1, the result word of --json
//   tvxsync_last_run_start_timestamp_seconds     Unix time
//   tvxsync_last_run_end_timestamp_seconds
//   tvxsync_last_run_duration_seconds            the run's own, without its wait
//   tvxsync_last_run_wait_seconds                how long it waited for the service or another job
//   tvxsync_last_run_equal_bytes                 found equal, never read from the source
//   tvxsync_last_run_copied_bytes                written to the destination
//   tvxsync_last_run_copied_without_digest_bytes copied because no digest was available
//   tvxsync_last_run_copied_past_digest_reach_bytes
//                                                copied whole past the digests' reach (2 TiB)
//   tvxsync_last_run_resume_offset_bytes         where the run began in its range
//   tvxsync_last_success_timestamp_seconds       end of the last run that exited 0
//                                                (kept from the file when this one did not;
//                                                0 while the pair has never succeeded)
//   tvxsync_last_success_pass_start_timestamp_seconds
//                                                when the pass that the last success completed
//                                                began: every block was compared or copied after
//                                                it (kept like the success time; 0 while unknown)
//   tvxsync_stale_after_seconds                  the pair's `stale-after`: how old that pass
//                                                start may grow before the pair is stale
//   tvxsync_run_in_progress                      1 from a run's start to its end, then 0
//   tvxsync_run_waiting                          1 while the run waits for the service or another job
//   tvxsync_run_done_bytes                       bytes of its range the run has brought up to date
//   tvxsync_run_heartbeat_timestamp_seconds      the last time the run wrote these (Unix time)
//   tvxsync_build_info{version="..."}            1
//
// Several pairs may share one file: a run replaces its own pair's lines and
// keeps the others', and keeps whole every family it does not write itself
// (tvxsync_pair_configured below, or what another version wrote). While it
// lasts, a run writes only its tvxsync_run_* lines and the threshold
// (LiveRecord); its pair's tvxsync_last_* lines stay the previous run's
// until its end (PairMetrics).
//
// `tvxSyncCtl pairs --metrics-file PATH` writes one more family, of every
// pair configured in the pairs' directory, whether it ran or not:
//
//   tvxsync_pair_configured{pair="NAME"}         1
struct PairMetrics {
    std::string pair;
    std::string result;  // completed, failed, refused, ...
    int exitCode = 0;
    double start = 0;  // Unix seconds
    double end = 0;
    double waitSeconds = 0;  // of start to end, spent waiting
    // When the pass that this run completed (exitCode 0) began; 0 unknown:
    // the file's pass start of the pair is kept then, or 0 written.
    double passStart = 0;
    uint64_t staleAfterSeconds = 0;
    uint64_t doneBytes = 0;  // of the run's range, found equal or written
    uint64_t equalBytes = 0;
    uint64_t copiedBytes = 0;
    uint64_t copiedWithoutDigestBytes = 0;
    uint64_t copiedPastDigestReachBytes = 0;
    uint64_t resumeOffset = 0;
};

// Whether `path` can take the metrics at the run's end, checked before the
// job: its directory exists and a new file can be made in it (the write
// makes one there and renames it over `path`; a read-only file system or
// directory refuses it), and `path` is not a directory. "" when it can;
// else one sentence naming the path and the cause. A file system that
// fills up during the run is still found only by the write.
std::string metricsFileProblem(const std::string& path);

// Writes `run` into the metrics file `path`: the file's lines of other pairs
// are kept, its last success time of this pair too when this run failed.
// Atomic: a temporary file in the same directory, flushed and renamed over
// `path`; writers of one directory take turns (a lock on the directory), so
// two pairs ending together both get their lines in; a writer that holds
// the lock for more than 30 s (stopped) is given up on. False with *error
// otherwise (the old file stays).
bool writeMetrics(const std::string& path, const PairMetrics& run, std::string* error);

// A run in progress, as its heartbeat writes it.
struct LiveRecord {
    std::string pair;
    bool waiting = false;  // for the service or another job
    uint64_t doneBytes = 0;
    double now = 0;        // Unix seconds: the heartbeat
    uint64_t staleAfterSeconds = 0;
};

// Writes `live` into `path` as writeMetrics does: the pair's tvxsync_run_*
// lines (in progress) and its threshold; every other line kept.
bool writeLiveMetrics(const std::string& path, const LiveRecord& live, std::string* error);

// Rewrites the family tvxsync_pair_configured of the metrics file `path`:
// one sample of value 1 for each of `pairs` and no other, so that a pair
// no longer configured leaves no line behind; every other line of the file
// is kept as it was. Atomic, and under the directory's lock as
// writeMetrics. False with *error otherwise (the old file stays).
bool writeConfiguredPairs(const std::string& path, const std::vector<std::string>& pairs, std::string* error);

// The samples of one pair in a metrics file, as the file says them.
struct PairSeries {
    bool found = false;           // the file has a sample of the pair
    std::map<std::string, double> values;  // by family, for samples labelled with the pair only
    std::string result;           // the result label of tvxsync_last_run_result
};

// The samples of `pair` in the metrics file `path` (none when the file is
// missing or cannot be read). Reads only; takes no lock (the file is
// replaced whole, never written in place).
PairSeries readPairSeries(const std::string& path, const std::string& pair);

#endif
