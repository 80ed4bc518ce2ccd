/*
 * Reads, checks and writes the resume file of a sync, and compares it with the sync now asked for.
 * Reading goes through a size-limited load into a parser that accepts the text as a whole or not
 * at all; writing produces the same key=value lines and hands them to replaceFile. The parser and
 * the writer must agree on every key and on which lines may be left out, so a change to one needs
 * the matching change in the other. The remaining functions choose the default directory and warn
 * about places that a reboot empties.
 */
#include "Checkpoint.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "AtomicFile.h"
#include "FileIo.h"
#include "RangeParts.h"

namespace {

const char kDefaultStateDirectory[] = "/var/lib/tvxSyncSvc";
const char kFirstLine[] = "tvxSyncCtl checkpoint 2";
// The first line of the files written before the disks' identities were kept.
const char kFirstLineV1[] = "tvxSyncCtl checkpoint 1";
// A checkpoint is a few hundred bytes; anything much larger is not one.
const size_t kMaxBytes = 8192;

std::string errnoText(int err) { return std::strerror(err); }

// False for a missing key as well as for a bad value, so callers need no separate presence check.
// Whatever other forms parseSize may take, only decimal digits pass here.
bool number(const std::map<std::string, std::string>& kv, const std::string& key, uint64_t* out)
{
    auto it = kv.find(key);
    return it != kv.end() && parseSize(it->second, out) && it->second.find_first_not_of("0123456789") ==
                                                                 std::string::npos;
}

// The keys of `kv` that begin with `prefix`, without it.
std::map<std::string, std::string> prefixed(const std::map<std::string, std::string>& kv, const std::string& prefix)
{
    std::map<std::string, std::string> out;
    for (const auto& e : kv) {
        if (e.first.compare(0, prefix.size(), prefix) == 0) out[e.first.substr(prefix.size())] = e.second;
    }
    return out;
}

// Each line starts with its newline instead of ending with one, to fit the way writeCheckpoint
// joins its text.
std::string identityLines(const std::string& prefix, const DiskIdentity& id)
{
    std::string out;
    for (const auto& e : id.fields()) out += "\n" + prefix + e.first + "=" + e.second;
    return out;
}

}  // namespace

ResumeFile readResumeFile(const std::string& path)
{
    ResumeFile f;
    // O_NONBLOCK keeps the open from hanging when the path names a FIFO that has no writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Only ENOENT counts as missing; a file that exists but cannot be opened, for example for
        // lack of permission, is reported as unreadable, so a caller can tell the two apart.
        f.kind = errno == ENOENT ? ResumeFile::MISSING : ResumeFile::UNREADABLE;
        f.error = "cannot open " + path + ": " + errnoText(errno);
        return f;
    }
    std::string text;
    char buf[1024];
    int readError = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readError = errno;
        // Reading stops once the text has passed kMaxBytes, so at most 8192 + 1024 bytes are held.
        // The excess is kept on purpose: it is what makes parseResumeFile refuse the file.
        if (n <= 0 || text.size() > kMaxBytes) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (readError != 0) {
        f.kind = ResumeFile::UNREADABLE;
        f.error = "cannot read " + path + ": " + errnoText(readError);
        return f;
    }
    return parseResumeFile(text, path);
}

ResumeFile parseResumeFile(const std::string& text, const std::string& path)
{
    ResumeFile f;
    // Stays the result on every early return below; READ is set only after all checks have passed.
    f.kind = ResumeFile::UNREADABLE;
    // Both first lines have one length.
    static_assert(sizeof kFirstLine == sizeof kFirstLineV1, "first lines differ in length");
    const bool v1 = text.compare(0, sizeof kFirstLineV1 - 1, kFirstLineV1) == 0;
    // sizeof counts the terminating NUL, so for the 23-character first line it is 24: the newline
    // must be at index 23 and the keys begin at 24. Asking for the newline refuses a longer
    // version number such as "21". The size is tested before that index is read.
    if (text.size() > kMaxBytes || (!v1 && text.compare(0, sizeof kFirstLine - 1, kFirstLine) != 0) ||
        text.size() < sizeof kFirstLine || text[sizeof kFirstLine - 1] != '\n') {
        f.error = path + " is not a checkpoint of tvxSyncCtl sync --resume";
        return f;
    }
    std::map<std::string, std::string> kv;
    size_t at = sizeof kFirstLine;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t eq = line.find('=');
        // A line without '=' is skipped, and when a key is repeated the last one wins.
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    Checkpoint c;
    uint64_t blockSize = 0;
    // A missing mode or complete line reads as an empty string through operator[] and fails its
    // comparison. The INT32_MAX limit also lets the block size be narrowed to 32 bits further down
    // without loss.
    bool ok = kv.count("source") && kv.count("dest") && number(kv, "source-offset", &c.job.sourceOffset) &&
              number(kv, "dest-offset", &c.job.destOffset) && number(kv, "length", &c.job.length) &&
              number(kv, "block-size", &blockSize) && blockSize > 0 && blockSize <= INT32_MAX &&
              number(kv, "done", &c.done) && c.done <= c.job.length &&
              (kv["mode"] == "compare" || kv["mode"] == "copy") &&
              (kv["complete"] == "yes" || kv["complete"] == "no");
    // A compare-mode range past the digests' reach has the whole copy's
    // block size, and no other range has one.
    uint64_t pastReach = 0;
    if (ok && kv.count("past-reach-block-size")) {
        ok = number(kv, "past-reach-block-size", &pastReach) && pastReach > 0 && pastReach <= INT32_MAX;
    }
    c.job.microscan = kv["mode"] == "compare";
    // Refuses a mismatch either way: a range past the reach without the extra block size, or that
    // size on a range that does not need it. The mode has to be set in c.job before this call.
    if (ok) ok = reachesPastDigests(c.job) == (pastReach > 0);
    c.identified = !v1;
    if (ok && c.identified) {
        // The prefix also matches source-offset and dest-offset, so fromFields is handed an
        // "offset" entry along with the identity's own fields.
        ok = DiskIdentity::fromFields(prefixed(kv, "source-"), &c.sourceDisk) &&
             DiskIdentity::fromFields(prefixed(kv, "dest-"), &c.destDisk);
    }
    // Missing in files written before it was kept: unknown (0).
    if (ok && kv.count("pass-start")) ok = number(kv, "pass-start", &c.passStart);
    // The last job started: both lines, or neither.
    if (ok && (kv.count("job-start") || kv.count("job-from"))) {
        // number() fails on a missing key, which is how one line without the other is refused. The
        // start must lie inside the range: with a length of 100, 99 is accepted and 100 is not.
        ok = number(kv, "job-start", &c.jobStart) && number(kv, "job-from", &c.jobFrom) && c.jobFrom < c.job.length;
    }
    if (!ok) {
        f.error = path + " is a damaged checkpoint (a parameter is missing or not a number)";
        return f;
    }
    c.job.source = kv["source"];
    c.job.dest = kv["dest"];
    c.job.blockSize = static_cast<uint32_t>(blockSize);
    c.pastReachBlockSize = static_cast<uint32_t>(pastReach);
    c.complete = kv["complete"] == "yes";
    f.kind = ResumeFile::READ;
    f.record = c;
    return f;
}

bool writeCheckpoint(const std::string& path, const Checkpoint& cp, std::string* error)
{
    // The first line is the version 2 one, even for a record that was read from a version 1 file.
    // Optional lines are left out when their value is 0, which is also what the parser leaves in
    // the record when they are absent. job-from depends on job-start and not on its own value,
    // because 0 is a valid place for a job to start.
    const std::string text = std::string(kFirstLine) + "\nsource=" + cp.job.source +
                             identityLines("source-", cp.sourceDisk) + "\ndest=" + cp.job.dest +
                             identityLines("dest-", cp.destDisk) +
                             "\nsource-offset=" + std::to_string(cp.job.sourceOffset) +
                             "\ndest-offset=" + std::to_string(cp.job.destOffset) +
                             "\nlength=" + std::to_string(cp.job.length) +
                             "\nblock-size=" + std::to_string(cp.job.blockSize) +
                             "\nmode=" + (cp.job.microscan ? "compare" : "copy") +
                             (cp.pastReachBlockSize > 0
                                  ? "\npast-reach-block-size=" + std::to_string(cp.pastReachBlockSize)
                                  : std::string()) +
                             "\ndone=" + std::to_string(cp.done) + "\ncomplete=" + (cp.complete ? "yes" : "no") +
                             (cp.passStart > 0 ? "\npass-start=" + std::to_string(cp.passStart) : std::string()) +
                             (cp.jobStart > 0 ? "\njob-start=" + std::to_string(cp.jobStart) +
                                                    "\njob-from=" + std::to_string(cp.jobFrom)
                                              : std::string()) +
                             "\n";
    return replaceFile(path, text, 0600, error);
}

// Reports the first difference only, as in "--block-size was 65536, now 131072". The progress and
// the disk identities are not compared here.
std::string checkpointMismatch(const Checkpoint& cp, const JobParams& job, uint32_t pastReachBlockSize)
{
    const JobParams& was = cp.job;
    auto differs = [](const std::string& what, const std::string& then, const std::string& now) {
        return what + " was " + then + ", now " + now;
    };
    if (was.source != job.source) return differs("the source", was.source, job.source);
    if (was.dest != job.dest) return differs("the destination", was.dest, job.dest);
    if (was.sourceOffset != job.sourceOffset)
        return differs("--source-offset", std::to_string(was.sourceOffset), std::to_string(job.sourceOffset));
    if (was.destOffset != job.destOffset)
        return differs("--dest-offset", std::to_string(was.destOffset), std::to_string(job.destOffset));
    if (was.length != job.length) return differs("the length", std::to_string(was.length), std::to_string(job.length));
    if (was.blockSize != job.blockSize)
        return differs("--block-size", std::to_string(was.blockSize), std::to_string(job.blockSize));
    if (was.microscan != job.microscan)
        return differs("the mode", was.microscan ? "compare (--microscan)" : "whole copy",
                       job.microscan ? "compare (--microscan)" : "whole copy");
    if (cp.pastReachBlockSize != pastReachBlockSize) {
        return differs("the whole copy's block size past the digests' reach", std::to_string(cp.pastReachBlockSize),
                       std::to_string(pastReachBlockSize)) +
               " (a --block-size or --count given sets it too)";
    }
    return "";
}

std::string resumeFileWarning(const std::string& path)
{
    const std::string dir = directoryOf(path);
    std::string where;
    struct statfs fs;
    char real[PATH_MAX];
    // The file system type is tested first, so a /tmp that is itself a tmpfs gets the memory
    // wording. Otherwise realpath resolves symbolic links, and the slash in "/tmp/" keeps a
    // directory such as /tmpdata from matching. If both calls fail, there is no warning.
    if (::statfs(dir.c_str(), &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC)) {
        where = std::string("on ") + (fs.f_type == TMPFS_MAGIC ? "tmpfs" : "ramfs") + ", a file system in memory";
    } else if (::realpath(dir.c_str(), real) != nullptr &&
               (std::strcmp(real, "/tmp") == 0 || std::strncmp(real, "/tmp/", 5) == 0)) {
        where = "in /tmp, which systems empty at boot";
    }
    if (where.empty()) return "";
    return "warning: the resume file " + path + " is " + where +
           ": it does not survive a reboot, after which this sync starts over at 0; keep it on a file system that "
           "does";
}

std::string stateDirectory()
{
    const char* fromUnit = std::getenv("STATE_DIRECTORY");
    if (fromUnit != nullptr && *fromUnit == '/') {
        // systemd lists several directories with ':' between them.
        const std::string dirs = fromUnit;
        // "/a:/b" gives "/a"; without a colon, find returns npos and substr keeps the whole text.
        // An unset, empty or relative value never gets here and yields the default.
        return dirs.substr(0, dirs.find(':'));
    }
    return kDefaultStateDirectory;
}
