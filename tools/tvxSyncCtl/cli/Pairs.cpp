/*
 * Lists the configured pairs, or writes their names into a metrics file. For the list, runPairs()
 * collects the NAME.conf files, has each one parsed by sync's own parser, reads the metrics and
 * resume files that it names, and lets judgePair() fold both into a PairView. pairsText() and
 * pairsJson() then only format the views, so a rule about a pair's state belongs in judgePair(). A
 * pair whose file is refused keeps its row, with the reason in place of the judged fields.
 */
#include "Pairs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Device.h"
#include "Format.h"
#include "Output.h"
#include "Program.h"
#include "StatusText.h"
#include "SyncCommand.h"

namespace {

const char kConfSuffix[] = ".conf";

// A missing family reads as 0, so a caller that must tell absent from zero asks has() first.
double value(const PairSeries& s, const char* family)
{
    auto it = s.values.find(family);
    return it == s.values.end() ? 0 : it->second;
}

bool has(const PairSeries& s, const char* family) { return s.values.count(family) != 0; }

std::string localTime(double unixSeconds)
{
    const time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm;
    char buf[32];
    if (localtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "?";
    return buf;
}

// Fixed notation without an exponent: 1700000000.5 becomes "1700000000.500".
std::string seconds(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

std::string lastRunText(const PairView& v)
{
    if (v.neverRan) return "never ran";
    if (!v.lastRunKnown) return v.metricsFile.empty() ? "- (no metrics file)" : "-";
    return v.lastResult + " " + localTime(v.lastEnd);
}

std::string lastSuccessText(const PairView& v)
{
    if (v.lastSuccessPassStart > 0) return "pass of " + localTime(v.lastSuccessPassStart);
    // Written by a client that did not record the pass's start: the end of
    // the last run that exited 0.
    if (v.lastSuccessEnd > 0) return "ended " + localTime(v.lastSuccessEnd);
    // "never" needs a known last run; without one, "-" makes no claim about success.
    return v.lastRunKnown ? "never" : "-";
}

std::string resumeText(const PairView& v)
{
    switch (v.resumeKind) {
    case ResumeFile::MISSING: return "-";
    case ResumeFile::UNREADABLE: return "unreadable";
    case ResumeFile::READ: break;
    }
    if (v.resumeComplete) return "complete (" + formatBytes(v.resumeLength) + ")";
    return formatBytes(v.resumeDone) + " of " + formatBytes(v.resumeLength);
}

std::string nowText(const PairView& v)
{
    if (v.now == "stalled") return "stalled (no heartbeat since " + localTime(v.heartbeat) + ")";
    return v.now == "idle" ? "-" : v.now;
}

// The NAME.conf files of `dir`, sorted by name; false with *error when the
// directory cannot be read.
bool configFiles(const std::string& dir, std::vector<std::string>* names, std::string* error)
{
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        *error = "cannot read the pairs' directory " + dir + ": " + std::strerror(errno);
        return false;
    }
    const size_t suffix = sizeof kConfSuffix - 1;
    while (const dirent* e = ::readdir(d)) {
        const std::string file = e->d_name;
        // "db1.conf" (8 characters) gives "db1". The length test comes first: it drops a file
        // named just ".conf", whose pair name would be empty, and keeps the subtraction from
        // wrapping below zero.
        if (file.size() <= suffix || file.compare(file.size() - suffix, suffix, kConfSuffix) != 0) continue;
        struct stat st;
        // stat() follows links, so a link to a regular file counts as a pair. An entry that cannot
        // be examined is passed over without a message.
        if (::stat((dir + "/" + file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        names->push_back(file.substr(0, file.size() - suffix));
    }
    ::closedir(d);
    // readdir() promises no order; sorting keeps the output stable from run to run.
    std::sort(names->begin(), names->end());
    return true;
}

}  // namespace

// `now` is in Unix seconds, like the stamps in `series`. The field v->now is written only for a
// run in progress and otherwise keeps the value it came with; nowText() shows "idle" as "-".
void judgePair(PairView* v, const PairSeries& series, const ResumeFile& resume, double now)
{
    v->resumeKind = resume.kind;
    if (resume.kind == ResumeFile::UNREADABLE) v->resumeError = resume.error;
    if (resume.kind == ResumeFile::READ) {
        v->resumeDone = resume.record.done;
        v->resumeLength = resume.record.job.length;
        v->resumeComplete = resume.record.complete;
    }
    v->lastRunKnown = has(series, "tvxsync_last_run_end_timestamp_seconds");
    if (v->lastRunKnown) {
        v->lastResult = series.result.empty() ? "?" : series.result;
        v->lastExitStatus = static_cast<int>(value(series, "tvxsync_last_run_exit_status"));
        v->lastEnd = value(series, "tvxsync_last_run_end_timestamp_seconds");
    }
    v->lastSuccessEnd = value(series, "tvxsync_last_success_timestamp_seconds");
    v->lastSuccessPassStart = value(series, "tvxsync_last_success_pass_start_timestamp_seconds");
    // Both sources must be silent: a resume file that exists but is unreadable already rules this
    // out.
    v->neverRan = !series.found && resume.kind == ResumeFile::MISSING;
    v->heartbeat = value(series, "tvxsync_run_heartbeat_timestamp_seconds");
    if (value(series, "tvxsync_run_in_progress") == 1) {
        // A missing heartbeat reads as 0 and would look extremely old, so a run without one is not
        // called stalled. The limit is exclusive: an age of exactly kStalledAfterSeconds still
        // passes. This test comes before the waiting one, so a waiting run can be stalled too.
        if (v->heartbeat > 0 && now - v->heartbeat > kStalledAfterSeconds) {
            v->now = "stalled";
        } else {
            v->now = value(series, "tvxsync_run_waiting") == 1 ? "waiting" : "running";
        }
    }
}

std::string pairsText(const std::vector<PairView>& views)
{
    std::vector<std::vector<std::string>> rows = {
        {"PAIR", "SOURCE -> DEST", "LAST RUN", "LAST SUCCESS", "RESUME POINT", "NOW"}};
    for (const PairView& v : views) {
        if (!v.refused.empty()) {
            rows.push_back({v.name, "refused: " + v.refused});
            continue;
        }
        rows.push_back({v.name, v.source + " -> " + v.dest, lastRunText(v), lastSuccessText(v), resumeText(v),
                        nowText(v)});
    }
    std::vector<size_t> width(6, 0);
    for (const auto& r : rows) {
        // A refused row has only two cells; leaving it out keeps a long reason from widening the
        // source column for the other pairs.
        if (r.size() < width.size()) continue;
        for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
    }
    std::string out;
    for (const auto& r : rows) {
        std::string line;
        for (size_t i = 0; i < r.size(); ++i) {
            line += r[i];
            // A refused pair's name did not count towards the width, so it can be longer: width 4
            // and a name of 6 give 4 - 4 + 2 = 2 blanks, where 4 - 6 in size_t would wrap to a
            // huge count. The last cell gets no padding.
            if (i + 1 < r.size()) line += std::string(width[i] - std::min(width[i], r[i].size()) + 2, ' ');
        }
        out += line + "\n";
    }
    return out;
}

// Unknown facts are written as null, so the keys stay present for a reader. The exceptions are a
// refused pair, whose object ends after the reason, and "heartbeat", which appears only when the
// pair is stalled.
std::string pairsJson(const std::vector<PairView>& views)
{
    std::string out = "[";
    for (size_t i = 0; i < views.size(); ++i) {
        const PairView& v = views[i];
        out += i == 0 ? "" : ",";
        out += "{\"pair\":" + jsonString(v.name) + ",\"config\":" + jsonString(v.config);
        if (!v.refused.empty()) {
            out += ",\"refused\":" + jsonString(v.refused) + "}";
            continue;
        }
        out += ",\"source\":" + jsonString(v.source) + ",\"dest\":" + jsonString(v.dest) +
               ",\"resumeFile\":" + jsonString(v.resumeFile) +
               ",\"metricsFile\":" + (v.metricsFile.empty() ? "null" : jsonString(v.metricsFile)) +
               ",\"neverRan\":" + (v.neverRan ? "true" : "false");
        out += ",\"lastRun\":";
        out += v.lastRunKnown ? "{\"result\":" + jsonString(v.lastResult) + ",\"exitStatus\":" +
                                    std::to_string(v.lastExitStatus) + ",\"end\":" + seconds(v.lastEnd) + "}"
                              : "null";
        out += ",\"lastSuccess\":";
        if (v.lastSuccessEnd > 0 || v.lastSuccessPassStart > 0) {
            // Either stamp can be missing by itself; 0 stands for not recorded.
            out += "{\"passStart\":" + (v.lastSuccessPassStart > 0 ? seconds(v.lastSuccessPassStart) : "null") +
                   ",\"end\":" + (v.lastSuccessEnd > 0 ? seconds(v.lastSuccessEnd) : "null") + "}";
        } else {
            out += "null";
        }
        out += ",\"resume\":";
        if (v.resumeKind == ResumeFile::READ) {
            out += "{\"done\":" + std::to_string(v.resumeDone) + ",\"length\":" + std::to_string(v.resumeLength) +
                   ",\"complete\":" + (v.resumeComplete ? "true" : "false") + "}";
        } else if (v.resumeKind == ResumeFile::UNREADABLE) {
            out += "{\"error\":" + jsonString(v.resumeError) + "}";
        } else {
            out += "null";
        }
        out += ",\"now\":" + jsonString(v.now);
        if (v.now == "stalled") out += ",\"heartbeat\":" + seconds(v.heartbeat);
        out += "}";
    }
    return out + "]\n";
}

int runPairs(const PairsOptions& o)
{
    std::vector<std::string> names;
    std::string error;
    if (!configFiles(o.configDir, &names, &error)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return 1;
    }
    // Only the names count here: no configuration is parsed first, so a pair whose file sync would
    // refuse is still passed on as configured.
    if (!o.metricsFile.empty()) {
        if (!writeConfiguredPairs(o.metricsFile, names, &error)) {
            std::fprintf(stderr, "%s: cannot write the metrics file %s: %s\n", kProgram, o.metricsFile.c_str(),
                         error.c_str());
            return 1;
        }
        return 0;
    }

    int status = 0;
    // Taken once, so that all pairs are judged against the same moment.
    const double now = static_cast<double>(std::time(nullptr));
    std::vector<PairView> views;
    for (const std::string& name : names) {
        PairView v;
        v.name = name;
        v.config = absolutePath(o.configDir + "/" + name + kConfSuffix);
        // The pair as its units run it: the file through sync's own parser.
        SyncOptions sync;
        std::string refused;
        // "sync" stands where the command word would. Any result but SYNC_RUN refuses this pair
        // alone and the loop goes on; the parser's message can be empty, hence the substitute
        // text.
        if (parseSyncCommand({"sync", "--config", v.config}, &sync, &refused) != SYNC_RUN) {
            v.refused = refused.empty() ? "the file cannot be used" : refused;
            status = 1;
        } else {
            v.source = sync.job.source;
            v.dest = sync.job.dest;
            v.resumeFile = sync.resumeFile;
            v.metricsFile = sync.metricsFile;
            const PairSeries series = v.metricsFile.empty() ? PairSeries() : readPairSeries(v.metricsFile, name);
            judgePair(&v, series, readResumeFile(v.resumeFile), now);
        }
        views.push_back(v);
    }
    if (o.json) return writeStdout(pairsJson(views)) ? status : 1;
    // JSON needs no such case, since pairsJson() prints an empty list as [].
    if (views.empty()) {
        return writeStdout("no pair is configured in " + o.configDir + " (NAME.conf files)\n") ? status : 1;
    }
    return writeStdout(pairsText(views)) ? status : 1;
}
