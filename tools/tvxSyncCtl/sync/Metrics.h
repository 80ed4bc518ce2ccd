#ifndef TVXSYNCCTL_METRICS_H
#define TVXSYNCCTL_METRICS_H

#include <cstdint>
#include <string>

// The metrics file of `sync --metrics-file PATH`: the last run of each pair
// in the Prometheus text exposition format, for a monitoring system to read
// (node_exporter's textfile collector reads every *.prom file of its
// directory). Families, all gauges labelled with the pair:
//
//   tvxsync_last_run_success                     1 when the run exited 0
//   tvxsync_last_run_exit_status                 the run's exit status
//   tvxsync_last_run_result{result="..."}        1, the result word of --json
//   tvxsync_last_run_start_timestamp_seconds     Unix time
//   tvxsync_last_run_end_timestamp_seconds
//   tvxsync_last_run_duration_seconds
//   tvxsync_last_run_equal_bytes                 found equal, never read from the source
//   tvxsync_last_run_copied_bytes                written to the destination
//   tvxsync_last_run_copied_without_digest_bytes copied because no digest was available
//   tvxsync_last_run_copied_past_digest_reach_bytes
//                                                copied whole past the digests' reach (2 TiB)
//   tvxsync_last_run_resume_offset_bytes         where the run began in its range
//   tvxsync_last_success_timestamp_seconds       end of the last run that exited 0
//                                                (kept from the file when this one did not;
//                                                0 while the pair has never succeeded)
//   tvxsync_build_info{version="..."}            1
//
// Several pairs may share one file: a run replaces its own pair's lines and
// keeps the others'.
struct PairMetrics {
    std::string pair;
    std::string result;  // completed, failed, refused, ...
    int exitCode = 0;
    double start = 0;  // Unix seconds
    double end = 0;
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
// two pairs ending together both get their lines in. False with *error
// otherwise (the old file stays).
bool writeMetrics(const std::string& path, const PairMetrics& run, std::string* error);

#endif
