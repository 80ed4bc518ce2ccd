#include "DiskChecks.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "DigestQuery.h"
#include "Probe.h"
#include "SgDriver.h"

namespace {

struct BlockDev {
    std::string name;  // the kernel's name: "loop0p1", "sdb", "dm-0"
    dev_t number = 0;
};

std::string firstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// "MAJ:MIN" of a sysfs "dev" file as a device number; 0 when unreadable.
dev_t numberOf(const std::string& sysDir)
{
    unsigned maj = 0, min = 0;
    if (std::sscanf(firstLine(sysDir + "/dev").c_str(), "%u:%u", &maj, &min) != 2) return 0;
    return makedev(maj, min);
}

// The entries of a directory, without "." and "..".
std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

// The octal escapes (\040 for a blank) of the mount table and /proc/swaps.
std::string unescape(const std::string& field)
{
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The device number of a block device path, 0 when it is none.
dev_t blockNumber(const std::string& path)
{
    struct stat st;
    if (path.empty() || path[0] != '/' || stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
    return st.st_rdev;
}

// What a holder of sysfs name `holder` is, in words.
std::string holderWords(const std::string& holder)
{
    const std::string sys = "/sys/class/block/" + holder;
    const std::string dmName = firstLine(sys + "/dm/name");
    if (!dmName.empty()) return "device-mapper device /dev/" + holder + " (" + dmName + ")";
    if (exists(sys + "/md")) return "RAID array /dev/" + holder;
    return "/dev/" + holder;
}

}  // namespace

std::string fitProblem(JobParams* job, bool lengthGiven, const DeviceInfo& src, const DeviceInfo& dst)
{
    JobParams& s = *job;
    if (!lengthGiven) {
        if (s.sourceOffset > src.size) {
            return "--source-offset " + std::to_string(s.sourceOffset) + " lies beyond the end of " + s.source + " (" +
                   std::to_string(src.size) + " bytes)";
        }
        s.length = src.size - s.sourceOffset;
    } else if (s.length > src.size || s.sourceOffset > src.size - s.length) {
        return "the range does not fit the source: " + std::to_string(s.length) + " bytes from byte " +
               std::to_string(s.sourceOffset) + ", but " + s.source + " holds " + std::to_string(src.size) + " bytes";
    }
    // The service would run a job of no bytes and call it Completed: a
    // sync that brings nothing up to date is a mistake in its parameters.
    if (s.length == 0) {
        if (lengthGiven) return "nothing to sync: --length is 0";
        return "nothing to sync: " + s.source + " holds no bytes from --source-offset " + std::to_string(s.sourceOffset) +
               " on (it is " + std::to_string(src.size) + " bytes long)";
    }
    if (s.length > dst.size || s.destOffset > dst.size - s.length) {
        return "the range does not fit the destination: " + std::to_string(s.length) + " bytes from byte " +
               std::to_string(s.destOffset) + ", but " + s.dest + " holds " + std::to_string(dst.size) + " bytes";
    }
    if (src.sameDisk(dst) && s.sourceOffset < s.destOffset + s.length && s.destOffset < s.sourceOffset + s.length) {
        return "the source and the destination are the same disk and the two ranges overlap";
    }
    // Two disks whose bytes are one store's: the ranges are compared where
    // they lie in it.
    if (src.store.sameStore(dst.store)) {
        const uint64_t from = src.store.offset + s.sourceOffset, to = dst.store.offset + s.destOffset;
        if (from < to + s.length && to < from + s.length) {
            std::string how = src.store.layers;
            if (!dst.store.layers.empty()) how += (how.empty() ? "" : "; ") + dst.store.layers;
            return "the source and the destination hold the same bytes (" + how +
                   ") and the two ranges overlap there: the sync would write what it reads";
        }
    }
    return "";
}

std::string diskInUse(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return "";
    char sysPath[64];
    std::snprintf(sysPath, sizeof sysPath, "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
    char real[PATH_MAX];
    if (realpath(sysPath, real) == nullptr) return "";
    const std::string self = real;
    const std::string selfName = self.substr(self.rfind('/') + 1);

    std::vector<BlockDev> looked{{selfName, st.st_rdev}};
    if (exists(self + "/partition")) {
        const std::string whole = self.substr(0, self.rfind('/'));
        looked.push_back({whole.substr(whole.rfind('/') + 1), numberOf(whole)});
    } else {
        for (const std::string& n : entries(self)) {
            if (exists(self + "/" + n + "/partition")) looked.push_back({n, numberOf(self + "/" + n)});
        }
    }

    std::vector<std::string> found;
    // The mount table: field 3 is the device number of what is mounted
    // (for some file systems an anonymous one), field 5 where; after " - "
    // come the type and the source.
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream in(line);
        std::string id, parent, number, root, point, field;
        in >> id >> parent >> number >> root >> point;
        while (in >> field && field != "-") {
        }
        std::string type, source;
        in >> type >> source;
        unsigned maj = 0, min = 0;
        dev_t mounted = std::sscanf(number.c_str(), "%u:%u", &maj, &min) == 2 ? makedev(maj, min) : 0;
        dev_t sourceNumber = blockNumber(unescape(source));
        for (const BlockDev& d : looked) {
            if (d.number != 0 && (d.number == mounted || d.number == sourceNumber)) {
                found.push_back("/dev/" + d.name + " is mounted on " + unescape(point));
            }
        }
    }
    for (const BlockDev& d : looked) {
        for (const std::string& h : entries("/sys/class/block/" + d.name + "/holders")) {
            found.push_back("/dev/" + d.name + " is held by " + holderWords(h));
        }
    }
    std::ifstream swaps("/proc/swaps");
    std::getline(swaps, line);  // the header
    while (std::getline(swaps, line)) {
        std::istringstream in(line);
        std::string file;
        in >> file;
        dev_t n = blockNumber(unescape(file));
        for (const BlockDev& d : looked) {
            if (n != 0 && d.number == n) found.push_back("/dev/" + d.name + " is a swap area in use");
        }
    }
    std::string out;
    for (const std::string& f : found) {
        if (out.find(f) != std::string::npos) continue;  // one mount seen twice (a bind mount)
        out += (out.empty() ? "" : "; ") + f;
    }
    return out;
}

std::string destinationProblem(const std::string& dest)
{
    const std::string holders = diskInUse(dest);
    if (holders.empty()) return "";
    return "the destination " + dest + " is in use: " + holders +
           "; a sync would write under it (unmount it, or stop what holds it, first)";
}

std::string sourceNodeProblem(const JobParams& job)
{
    std::string why;
    int fd = DigestQuery::findNode(job.source.c_str(), &why, false);
    const bool anyNode = fd >= 0;
    if (anyNode) sgDriver().close(fd);
    if (!job.microscan) {
        if (anyNode) return "";
        return "the source " + job.source + " has no SCSI generic node: " + why +
               "; the service copies from a SCSI disk only, and looks its node up for a whole copy too";
    }
    // A compare-mode job whose storage server does not answer fails at once
    // (no node) or copies every block at the price of a failed command each.
    if (digestsAnswer(job.source, job.sourceOffset, job.blockSize, &why)) return "";
    std::string problem = "compare mode needs the storage server's digests of " + job.source + ", but " + why;
    if (!anyNode) return problem + "; a whole copy needs a SCSI generic node of the source too";
    return problem + "; check the storage server with `tvxSyncCtl probe --source " + job.source +
           "`, or leave out --microscan to copy every block";
}
