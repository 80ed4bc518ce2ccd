#include "Metrics.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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
    {"tvxsync_last_run_duration_seconds", "how long the last sync of the pair took"},
    {"tvxsync_last_run_equal_bytes", "bytes the last sync found equal (never read from the source)"},
    {"tvxsync_last_run_copied_bytes", "bytes the last sync wrote to the destination"},
    {"tvxsync_last_run_copied_without_digest_bytes",
     "bytes the last sync copied because the storage server's digest was unavailable"},
    {"tvxsync_last_run_copied_past_digest_reach_bytes",
     "bytes the last sync copied whole past the first 2 TiB of the source, which the digests do not reach"},
    {"tvxsync_last_run_resume_offset_bytes", "where in its range the last sync began (its resume offset)"},
    {"tvxsync_last_success_timestamp_seconds", "when the last sync of the pair that exited 0 ended (Unix time)"},
};
const char kBuildInfo[] = "tvxsync_build_info";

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

bool writeMetrics(const std::string& path, const PairMetrics& run, std::string* error)
{
    const std::string dir = directoryOf(path);
    // Writers of one directory take turns: each reads the file, adds its
    // pair and renames the result over it, so two at once would lose one.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::flock(dfd, LOCK_EX) != 0) {
        *error = "cannot use the directory of " + path + ": " + std::strerror(errno);
        if (dfd >= 0) ::close(dfd);
        return false;
    }

    // The other pairs' samples, by family; this pair's last success.
    const std::string pair = escaped(run.pair);
    std::map<std::string, std::vector<std::string>> kept;
    std::string lastSuccess;
    const std::string old = readSmallFile(path);
    for (size_t at = 0; at < old.size();) {
        size_t end = old.find('\n', at);
        if (end == std::string::npos) end = old.size();
        const std::string line = old.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '#') continue;
        std::string family, samplePair;
        parseSample(line, &family, &samplePair);
        if (family == kBuildInfo || samplePair.empty()) continue;
        if (samplePair != pair) {
            kept[family].push_back(line);
        } else if (family == "tvxsync_last_success_timestamp_seconds") {
            lastSuccess = line.substr(line.rfind(' ') + 1);
        }
    }
    if (run.exitCode == 0) lastSuccess = number(run.end);
    // A pair that has never succeeded has the sample too, 0: a rule on the
    // time since the last success sees it from the first run on.
    if (lastSuccess.empty()) lastSuccess = "0";

    const std::string label = "{pair=\"" + pair + "\"}";
    const std::map<std::string, std::string> ours = {
        {"tvxsync_last_run_success", std::string(run.exitCode == 0 ? "1" : "0")},
        {"tvxsync_last_run_exit_status", std::to_string(run.exitCode)},
        {"tvxsync_last_run_start_timestamp_seconds", number(run.start)},
        {"tvxsync_last_run_end_timestamp_seconds", number(run.end)},
        {"tvxsync_last_run_duration_seconds", number(run.end - run.start)},
        {"tvxsync_last_run_equal_bytes", std::to_string(run.equalBytes)},
        {"tvxsync_last_run_copied_bytes", std::to_string(run.copiedBytes)},
        {"tvxsync_last_run_copied_without_digest_bytes", std::to_string(run.copiedWithoutDigestBytes)},
        {"tvxsync_last_run_copied_past_digest_reach_bytes", std::to_string(run.copiedPastDigestReachBytes)},
        {"tvxsync_last_run_resume_offset_bytes", std::to_string(run.resumeOffset)},
    };
    std::string text;
    for (const Family& f : kFamilies) {
        const std::string name = f.name;
        text += "# HELP " + name + " " + f.help + "\n# TYPE " + name + " gauge\n";
        for (const std::string& line : kept[name]) text += line + "\n";
        if (name == "tvxsync_last_run_result") {
            text += name + "{pair=\"" + pair + "\",result=\"" + escaped(run.result) + "\"} 1\n";
        } else if (name == "tvxsync_last_success_timestamp_seconds") {
            text += name + label + " " + lastSuccess + "\n";
        } else {
            text += name + label + " " + ours.at(name) + "\n";
        }
    }
    text += std::string("# HELP ") + kBuildInfo + " the version of tvxSyncCtl that wrote this file\n# TYPE " +
            kBuildInfo + " gauge\n" + kBuildInfo + "{version=\"" + escaped(kTvxVersion) + "\"} 1\n";

    // Readable by the collector, which need not run as root.
    const bool ok = replaceFile(path, text, 0644, error);
    ::close(dfd);
    return ok;
}
