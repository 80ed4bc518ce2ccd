/*
 * Keeps, for each job number, a locked file that says which client process owns the job, and reads
 * such records back. Taking ownership sweeps away files whose owners are gone, publishes the new
 * record already locked, and then lets go of the earlier one. A lookup probes the lock for the
 * job's number, parses the record through the same descriptor and compares it with the job asked
 * about. The flock tells that the owner lives; the text only tells who it is and which job it
 * means.
 */
#include "JobOwner.h"

#include <dirent.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <sstream>

#include "LockFiles.h"

namespace {

// Has to agree with the names that jobLockPath and jobOutcomePath build, since the sweep
// recognises the client's files by it.
const char kPrefix[] = "tvxSyncCtl.job.";

// The record of an owner (the layout is in JobOwner.h).
std::string recordText(pid_t owner, const JobRef& job, const std::string& pair)
{
    // A line break in the name would start a line that parseRecord takes for a key of its own:
    // "a\nOwner=1" would replace the owner, but is written as "a?Owner=1". The cast keeps bytes
    // above 0x7f, negative where char is signed, from counting as control characters.
    std::string name = pair;
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';  // one line
    }
    const JobParams& p = job.params;
    std::ostringstream out;
    out << "Owner=" << owner << "\nService=" << job.service << "\nJob=" << job.number << "\nPair=" << name
        << "\nSourceDisk=" << p.source << "\nDestinationDisk=" << p.dest << "\nSourceOffset=" << p.sourceOffset
        << "\nDestinationOffset=" << p.destOffset << "\nLength=" << p.length << "\nBlockSize=" << p.blockSize
        << "\nBlockCount=" << p.blockCount << "\nAlignSize=" << p.alignSize
        << "\nMicroScan=" << (p.microscan ? "yes" : "no") << "\n";
    return out.str();
}

struct Record {
    pid_t owner = 0;
    JobRef job;
    std::string pair;
};

bool parseRecord(const std::string& text, Record* r)
{
    std::map<std::string, std::string> kv;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        // Only the first '=' splits, so a value may hold more of them: "Pair=a=b" gives "a=b". The
        // last of repeated keys wins.
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    uint64_t owner = 0, service = 0, blockSize = 0, blockCount = 0, alignSize = 0;
    JobParams& p = r->job.params;
    const bool numbers = parseSize(kv["Owner"], &owner) && parseSize(kv["Service"], &service) &&
                         parseSize(kv["Job"], &r->job.number) && parseSize(kv["SourceOffset"], &p.sourceOffset) &&
                         parseSize(kv["DestinationOffset"], &p.destOffset) && parseSize(kv["Length"], &p.length) &&
                         parseSize(kv["BlockSize"], &blockSize) && parseSize(kv["BlockCount"], &blockCount) &&
                         parseSize(kv["AlignSize"], &alignSize);
    // The ranges are checked before the narrowing casts below, which would otherwise turn
    // 4294967297 into 1. A service of 0 (unknown) is accepted, an owner of 0 is not.
    if (!numbers || owner == 0 || owner > INT32_MAX || service > INT32_MAX || blockSize > UINT32_MAX ||
        blockCount > UINT32_MAX || alignSize > UINT32_MAX) {
        return false;
    }
    r->owner = static_cast<pid_t>(owner);
    r->job.service = static_cast<pid_t>(service);
    p.source = kv["SourceDisk"];
    p.dest = kv["DestinationDisk"];
    p.blockSize = static_cast<uint32_t>(blockSize);
    p.blockCount = static_cast<uint32_t>(blockCount);
    p.alignSize = static_cast<uint32_t>(alignSize);
    p.microscan = kv["MicroScan"] == "yes";
    r->pair = kv["Pair"];
    return true;
}

// The same job, as two records or a record and a reference name it.
bool sameJob(const JobRef& a, const JobRef& b)
{
    const JobParams &x = a.params, &y = b.params;
    // Compares what recordText writes about the job, so a parameter added there belongs here and
    // in parseRecord too. Unlike in isJob, a zero number or service is no wildcard.
    return a.service == b.service && a.number == b.number && x.source == y.source && x.dest == y.dest &&
           x.sourceOffset == y.sourceOffset && x.destOffset == y.destOffset && x.length == y.length &&
           x.blockSize == y.blockSize && x.blockCount == y.blockCount && x.alignSize == y.alignSize &&
           x.microscan == y.microscan;
}

// Whether the trusted file at `path` is locked by a live process: true or
// false, nothing when no trusted file is there.
std::optional<bool> lockedNow(const std::string& path, int* fdOut = nullptr)
{
    std::string why;
    const int fd = openTrusted(path, false, &why);
    if (fd < 0) return std::nullopt;
    // A shared request fails while an owner holds its exclusive lock, but two probes at the same
    // moment do not take each other for an owner. Any other failure of flock counts as locked too,
    // which keeps the file.
    const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    if (free) ::flock(fd, LOCK_UN);
    // With fdOut the caller must close the descriptor, whether the answer is true or false; it is
    // not set when nothing is returned.
    if (fdOut != nullptr) {
        *fdOut = fd;
    } else {
        ::close(fd);
    }
    return !free;
}

// Removes what owners that died left in `dir`: lock files nobody holds,
// hand-offs whose owner is gone, temporaries of a publication cut short.
// Called under the client-wide lock, under which alone such files are
// published, so nothing here is a publication in progress.
void removeLeftovers(const std::string& dir)
{
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) return;
    const std::string prefix = kPrefix;
    while (const dirent* e = readdir(d.get())) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string path = dir + "/" + name;
        const size_t dot = name.find('.', prefix.size());
        // For "tvxSyncCtl.job.7.lock.a1B2c3" the dot after the 7 is found and kind is
        // ".lock.a1B2c3"; a name without that dot gets "" and is skipped below.
        const std::string kind = dot == std::string::npos ? "" : name.substr(dot);
        std::string why;
        if (kind == ".outcome") {
            // Its owner's lock, of the same number.
            const std::string lock = path.substr(0, path.size() - kind.size()) + ".lock";
            // An absent lock file counts as not held, so it does not matter whether the sweep
            // meets the lock or the outcome of a dead owner first.
            if (lockedNow(lock).value_or(false)) continue;
        } else if (kind == ".lock") {
            int fd = -1;
            const std::optional<bool> locked = lockedNow(path, &fd);
            if (!locked) continue;
            // Uses the probed descriptor, so that only the very file found unlocked is removed.
            if (!*locked) unlinkIfSame(path, fd);
            ::close(fd);
            continue;
        } else if (kind.rfind(".lock.", 0) != 0 && kind.rfind(".outcome.", 0) != 0) {
            continue;  // not one of the client's names
        }
        // Reached by outcomes without a live owner and by temporaries, which need no lock probe of
        // their own.
        const int fd = openTrusted(path, false, &why);
        if (fd < 0) continue;
        unlinkIfSame(path, fd);
        ::close(fd);
    }
}

}  // namespace

bool OwnerLock::take(const ClientLock&, const std::string& socketPath, const JobRef& job, const std::string& pair,
                     std::string* why)
{
    // The unnamed ClientLock parameter is not read; it makes the caller show that it has the hold
    // which the sweep relies on.
    removeLeftovers(clientFileDirectory(socketPath));
    const std::string path = jobLockPath(socketPath, job.number);
    int fd = -1;
    if (!publishFile(path, recordText(getpid(), job, pair), &fd, why)) return false;
    // Only after the new file is in place, so a failure above leaves the earlier ownership intact.
    // If both have the same number, the rename has already replaced the old file, and drop() sees
    // a different inode at the name and leaves it.
    drop();
    fd_ = fd;
    path_ = path;
    return true;
}

void OwnerLock::drop()
{
    if (fd_ < 0) return;
    // Unlinks while the lock is still held, as closing releases it. Resetting fd_ makes a second
    // call, such as the destructor's, do nothing.
    unlinkIfSame(path_, fd_);
    ::close(fd_);
    fd_ = -1;
}

std::optional<LiveOwner> liveOwner(const std::string& socketPath, const JobRef& job)
{
    int fd = -1;
    if (!lockedNow(jobLockPath(socketPath, job.number), &fd).value_or(false)) {
        // The file was there but unlocked, so the probe has left its descriptor open.
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    std::string text;
    Record r;
    // Reads through the probed descriptor rather than the path: a file renamed over the name
    // meanwhile cannot lend its text to the other file's lock.
    const bool read = readWhole(fd, &text) && parseRecord(text, &r);
    ::close(fd);
    // The number alone chose the file; the service and parameters in the record must match as
    // well, or the lock is of another job.
    if (!read || !sameJob(r.job, job)) return std::nullopt;
    LiveOwner owner;
    owner.pid = r.owner;
    owner.stopped = processStopped(r.owner);
    owner.pair = r.pair;
    return owner;
}

std::optional<LiveOwner> ownerOfShown(const std::string& socketPath, const StatusAnswer& seen, uint64_t number)
{
    JobRef job;
    job.service = seen.servedBy;
    job.number = number;
    // The parameters come from the status itself, so the record is held against what the service
    // shows now.
    if (!seen.ok() || seen.status.state == JobState::Free || !jobShown(seen.status, &job.params)) return std::nullopt;
    return liveOwner(socketPath, job);
}
