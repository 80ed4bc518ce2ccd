#include "Metrics.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "AtomicFile.h"
#include "FileIo.h"
#include "Version.h"

namespace {

// A metrics file of many pairs is still small; a larger one is not ours.
const size_t kMaxBytes = 1 << 20;

struct Family {
    const char* name;
    const char* help;
};

const Family kFamilies[] = {
    {"tvxsync_last_run_success", "1 when the last sync of the pair exited 0, else 0"},
    {"tvxsync_last_run_exit_status", "exit status of the last sync of the pair"},
    {"tvxsync_last_run_result", "result of the last sync of the pair (the result label), always 1"},
    {"tvxsync_last_run_start_timestamp_seconds", "when the last sync of the pair began (Unix time)"},
    {"tvxsync_last_run_end_timestamp_seconds", "when the last sync of the pair ended (Unix time)"},
    {"tvxsync_last_run_duration_seconds", "how long the last sync of the pair took, without its wait"},
    {"tvxsync_last_run_wait_seconds", "how long the last sync of the pair waited for the service or another job"},
    {"tvxsync_last_run_equal_bytes", "bytes the last sync found equal (never read from the source)"},
    {"tvxsync_last_run_copied_bytes", "bytes the last sync wrote to the destination"},
    {"tvxsync_last_run_copied_without_digest_bytes",
     "bytes the last sync copied because the storage server's digest was unavailable"},
    {"tvxsync_last_run_copied_past_digest_reach_bytes",
     "bytes the last sync copied whole past the first 2 TiB of the source, which the digests do not reach"},
    {"tvxsync_last_run_resume_offset_bytes", "where in its range the last sync began (its resume offset)"},
    {"tvxsync_last_success_timestamp_seconds", "when the last sync of the pair that exited 0 ended (Unix time)"},
    {"tvxsync_last_success_pass_start_timestamp_seconds",
     "when the pass that the last sync of the pair that exited 0 completed began (Unix time; 0 unknown)"},
    {"tvxsync_stale_after_seconds", "how old the pass start of the last success may grow before the pair is stale"},
    {"tvxsync_run_in_progress", "1 while a sync of the pair runs, 0 once it has ended"},
    {"tvxsync_run_waiting", "1 while the sync of the pair waits for the service or another job"},
    {"tvxsync_run_done_bytes", "bytes of its range the current (or last) sync of the pair has brought up to date"},
    {"tvxsync_run_heartbeat_timestamp_seconds", "when the current (or last) sync of the pair last wrote these"},
};
const char kBuildInfo[] = "tvxsync_build_info";
const char kConfigured[] = "tvxsync_pair_configured";

bool ownFamily(const std::string& family)
{
    if (family == kBuildInfo) return true;
    for (const Family& f : kFamilies) {
        if (family == f.name) return true;
    }
    return false;
}

// The family a "# HELP NAME ..." or "# TYPE NAME ..." line is about ("" for
// another comment).
std::string commentFamily(const std::string& line)
{
    if (line.compare(0, 7, "# HELP ") != 0 && line.compare(0, 7, "# TYPE ") != 0) return "";
    const size_t end = line.find(' ', 7);
    return line.substr(7, end == std::string::npos ? std::string::npos : end - 7);
}

// A label value as the text format writes it.
std::string escaped(const std::string& value)
{
    std::string out;
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string number(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// A sample line's family name and the escaped value of its pair label
// ("" when it has none).
void parseSample(const std::string& line, std::string* family, std::string* pair)
{
    const size_t brace = line.find('{');
    const size_t blank = line.find(' ');
    *family = line.substr(0, std::min(brace, blank));
    pair->clear();
    if (brace == std::string::npos || brace > blank) return;
    const size_t at = line.find("pair=\"", brace);
    if (at == std::string::npos) return;
    for (size_t i = at + 6; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) *pair += line[i++];
        *pair += line[i];
    }
}

std::string readSmallFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "";
    std::string text;
    char buf[8192];
    ssize_t n;
    while (text.size() <= kMaxBytes && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text.size() > kMaxBytes ? "" : text;
}

}  // namespace

std::string metricsFileProblem(const std::string& path)
{
    const std::string dir = directoryOf(path);
    const std::string file = "the metrics file " + path;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return file + " is in a directory that does not exist: " + dir + " (create it first)";
        return file + " is in a directory that cannot be used: " + dir + ": " + std::strerror(errno);
    }
    if (!S_ISDIR(st.st_mode)) return file + " is in " + dir + ", which is not a directory";
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return file + " is a directory";
    // What the write at the end does first: a new file beside `path`, which
    // a read-only file system or directory refuses.
    std::string trial = path + ".XXXXXX";
    int fd = ::mkstemp(&trial[0]);
    if (fd < 0) return file + " cannot be written: no file can be made in " + dir + " (" + std::strerror(errno) + ")";
    ::close(fd);
    ::unlink(trial.c_str());
    return "";
}

namespace {

// How long a writer waits for another to let go of the directory. A writer
// holds it for one read, write, flush and rename of a file of at most
// kMaxBytes; one that holds it longer is stopped (SIGSTOP, Ctrl-Z) or stuck,
// and would hold every other run's heartbeat and end with it.
const auto kDirectoryLockBound = std::chrono::seconds(30);
const auto kDirectoryLockRetry = std::chrono::milliseconds(10);

// The lock that writers of one directory take turns with: each reads the
// file, changes its own lines and renames the result over it, so two at
// once would lose one's lines. Held from construction to destruction;
// waited for at most kDirectoryLockBound (error() says so then).
class DirectoryLock {
public:
    explicit DirectoryLock(const std::string& path)
    {
        const std::string dir = directoryOf(path);
        fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) {
            error_ = "cannot use the directory of " + path + ": " + std::strerror(errno);
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + kDirectoryLockBound;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                error_ = "cannot use the directory of " + path + ": " + std::strerror(errno);
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                error_ = "another writer of " + dir + " has held its lock for more than " +
                         std::to_string(std::chrono::seconds(kDirectoryLockBound).count()) +
                         " s (a tvxSyncCtl that is stopped keeps it until it is continued); " + path +
                         " was not written";
                return;
            }
            std::this_thread::sleep_for(kDirectoryLockRetry);
        }
    }
    ~DirectoryLock()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    // "" when held.
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::string error_;
};

// The lines of `text`, without their line ends.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// This pair's samples, by family: the value after the pair label, or for
// the result family its whole label set and value.
using Samples = std::map<std::string, std::string>;

// Rewrites `path` with `ours` as the pair `pair`'s samples (lines made by
// ownLine) of the families it names, and every other line kept: the other
// pairs', this pair's of families `ours` does not name, and every line of a
// family the runs do not write (tvxsync_pair_configured), whole with its
// comments, after the runs' own. `merge` sees this
// pair's old value of every family first (its last value in the file) and
// may fill in `ours` from it. Under the directory's lock (writeMetrics).
bool rewrite(const std::string& path, const std::string& rawPair, Samples ours,
             const std::function<void(const Samples& old, Samples* ours)>& merge, std::string* error)
{
    const DirectoryLock lock(path);
    if (!lock.error().empty()) {
        *error = lock.error();
        return false;
    }

    const std::string pair = escaped(rawPair);
    std::map<std::string, std::vector<std::string>> kept;  // other pairs' lines, and ours of families not in `ours`
    std::map<std::string, std::vector<std::string>> ownOld;
    Samples old;
    std::string foreign;  // the families the runs do not write, in their order
    for (const std::string& line : linesOf(readSmallFile(path))) {
        if (line.empty()) continue;
        if (line[0] == '#') {
            const std::string family = commentFamily(line);
            if (!family.empty() && !ownFamily(family)) foreign += line + "\n";
            continue;
        }
        std::string family, samplePair;
        parseSample(line, &family, &samplePair);
        if (!ownFamily(family)) {
            foreign += line + "\n";
            continue;
        }
        if (family == kBuildInfo || samplePair.empty()) continue;
        if (samplePair != pair) {
            kept[family].push_back(line);
        } else {
            ownOld[family].push_back(line);
            old[family] = line.substr(line.rfind(' ') + 1);
        }
    }
    if (merge) merge(old, &ours);

    const std::string label = "{pair=\"" + pair + "\"}";
    std::string text;
    for (const Family& f : kFamilies) {
        const std::string name = f.name;
        text += "# HELP " + name + " " + f.help + "\n# TYPE " + name + " gauge\n";
        for (const std::string& line : kept[name]) text += line + "\n";
        const auto mine = ours.find(name);
        if (mine == ours.end()) {
            for (const std::string& line : ownOld[name]) text += line + "\n";
        } else if (name == "tvxsync_last_run_result") {
            text += name + "{pair=\"" + pair + "\",result=\"" + escaped(mine->second) + "\"} 1\n";
        } else {
            text += name + label + " " + mine->second + "\n";
        }
    }
    text += std::string("# HELP ") + kBuildInfo + " the version of tvxSyncCtl that wrote this file\n# TYPE " +
            kBuildInfo + " gauge\n" + kBuildInfo + "{version=\"" + escaped(kTvxVersion) + "\"} 1\n";
    text += foreign;

    // Readable by the collector, which need not run as root.
    return replaceFile(path, text, 0644, error);
}

// A pair that has never succeeded has the success samples too, 0: a rule
// on the time since the last success sees it from the first run on. A run
// that did not exit 0, or a success whose pass start is unknown, keeps the
// file's: an earlier completed pass's start is still true of the
// destination.
void mergeSuccess(const PairMetrics& run, const Samples& old, Samples* ours)
{
    auto keep = [&](const char* family) {
        const auto was = old.find(family);
        (*ours)[family] = was == old.end() ? "0" : was->second;
    };
    if (run.exitCode == 0) {
        (*ours)["tvxsync_last_success_timestamp_seconds"] = number(run.end);
    } else {
        keep("tvxsync_last_success_timestamp_seconds");
    }
    if (run.exitCode == 0 && run.passStart > 0) {
        (*ours)["tvxsync_last_success_pass_start_timestamp_seconds"] = number(run.passStart);
    } else {
        keep("tvxsync_last_success_pass_start_timestamp_seconds");
    }
}

}  // namespace

bool writeMetrics(const std::string& path, const PairMetrics& run, std::string* error)
{
    const double waited = std::min(std::max(run.waitSeconds, 0.0), std::max(run.end - run.start, 0.0));
    const Samples ours = {
        {"tvxsync_last_run_success", std::string(run.exitCode == 0 ? "1" : "0")},
        {"tvxsync_last_run_exit_status", std::to_string(run.exitCode)},
        {"tvxsync_last_run_result", run.result},
        {"tvxsync_last_run_start_timestamp_seconds", number(run.start)},
        {"tvxsync_last_run_end_timestamp_seconds", number(run.end)},
        {"tvxsync_last_run_duration_seconds", number(std::max(run.end - run.start - waited, 0.0))},
        {"tvxsync_last_run_wait_seconds", number(waited)},
        {"tvxsync_last_run_equal_bytes", std::to_string(run.equalBytes)},
        {"tvxsync_last_run_copied_bytes", std::to_string(run.copiedBytes)},
        {"tvxsync_last_run_copied_without_digest_bytes", std::to_string(run.copiedWithoutDigestBytes)},
        {"tvxsync_last_run_copied_past_digest_reach_bytes", std::to_string(run.copiedPastDigestReachBytes)},
        {"tvxsync_last_run_resume_offset_bytes", std::to_string(run.resumeOffset)},
        {"tvxsync_stale_after_seconds", std::to_string(run.staleAfterSeconds)},
        {"tvxsync_run_in_progress", "0"},
        {"tvxsync_run_waiting", "0"},
        {"tvxsync_run_done_bytes", std::to_string(run.doneBytes)},
        {"tvxsync_run_heartbeat_timestamp_seconds", number(run.end)},
    };
    return rewrite(
        path, run.pair, ours, [&run](const Samples& old, Samples* mine) { mergeSuccess(run, old, mine); }, error);
}

bool writeLiveMetrics(const std::string& path, const LiveRecord& live, std::string* error)
{
    const Samples ours = {
        {"tvxsync_stale_after_seconds", std::to_string(live.staleAfterSeconds)},
        {"tvxsync_run_in_progress", "1"},
        {"tvxsync_run_waiting", std::string(live.waiting ? "1" : "0")},
        {"tvxsync_run_done_bytes", std::to_string(live.doneBytes)},
        {"tvxsync_run_heartbeat_timestamp_seconds", number(live.now)},
    };
    return rewrite(path, live.pair, ours, nullptr, error);
}

bool writeConfiguredPairs(const std::string& path, const std::vector<std::string>& pairs, std::string* error)
{
    const DirectoryLock lock(path);
    if (!lock.error().empty()) {
        *error = lock.error();
        return false;
    }
    std::string text;
    for (const std::string& line : linesOf(readSmallFile(path))) {
        if (line.empty()) continue;
        std::string family, samplePair;
        if (line[0] == '#') {
            family = commentFamily(line);
        } else {
            parseSample(line, &family, &samplePair);
        }
        if (family != kConfigured) text += line + "\n";
    }
    text += std::string("# HELP ") + kConfigured + " 1 for each pair configured in the pairs' directory\n# TYPE " +
            kConfigured + " gauge\n";
    for (const std::string& pair : pairs) text += kConfigured + std::string("{pair=\"") + escaped(pair) + "\"} 1\n";
    return replaceFile(path, text, 0644, error);
}

PairSeries readPairSeries(const std::string& path, const std::string& pair)
{
    PairSeries series;
    const std::string label = escaped(pair);
    for (const std::string& line : linesOf(readSmallFile(path))) {
        if (line.empty() || line[0] == '#') continue;
        std::string family, samplePair;
        parseSample(line, &family, &samplePair);
        if (samplePair != label || family == kConfigured) continue;
        const size_t blank = line.rfind(' ');
        if (blank == std::string::npos) continue;
        char* end = nullptr;
        const double value = std::strtod(line.c_str() + blank + 1, &end);
        if (end == line.c_str() + blank + 1) continue;
        series.found = true;
        series.values[family] = value;
        if (family == "tvxsync_last_run_result" && value == 1) {
            const size_t at = line.find("result=\"");
            if (at != std::string::npos) series.result = line.substr(at + 8, line.find('"', at + 8) - at - 8);
        }
    }
    return series;
}
