/*
 * Passes descriptor calls straight to the kernel and builds the device facts from fstat, an ioctl
 * and sysfs. The same scan of "sgN" names serves two directories: /dev for the full list of nodes,
 * and a disk's own sysfs directory for the one node that belongs to it. No state is kept between
 * calls.
 */
#include "SgDriverLinux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/scsi.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// N of every "sgN" entry of `dir`, ascending; empty when it cannot be read.
std::vector<int> sgEntries(const char* dir)
{
    std::vector<int> found;
    DIR* d = ::opendir(dir);
    if (d == nullptr) return found;
    while (dirent* e = ::readdir(d)) {
        int n = genericNodeNumber(e->d_name);
        if (n >= 0) found.push_back(n);
    }
    ::closedir(d);
    // readdir gives no order; sorting the numbers puts 2 before 10, which sorting the names would
    // not.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

int genericNodeNumber(const char* name)
{
    if (std::strncmp(name, "sg", 2) != 0) return -1;
    const char* digits = name + 2;
    size_t len = std::strlen(digits);
    // Nine digits at most keep the value within int. "sg0" gives 0 and "sg12" gives 12, while
    // "sg", "sg07" and "sg1a" give -1.
    if (len == 0 || len > 9 || (digits[0] == '0' && len > 1)) return -1;
    int n = 0;
    for (size_t i = 0; i < len; ++i) {
        if (digits[i] < '0' || digits[i] > '9') return -1;
        n = n * 10 + (digits[i] - '0');
    }
    return n;
}

int describeRealDevice(int fd, DeviceFacts* facts)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    facts->blockDevice = S_ISBLK(st.st_mode);
    if (!facts->blockDevice) return 0;

    int size = 0;
    // A failed query is not an error: the size stays as the caller set it, 0 by default.
    if (::ioctl(fd, BLKSSZGET, &size) == 0 && size > 0) facts->logicalBlockSize = static_cast<unsigned>(size);

    char sys[96];
    std::snprintf(sys, sizeof sys, "/sys/dev/block/%u:%u", ::major(st.st_rdev), ::minor(st.st_rdev));
    facts->partition = ::access((std::string(sys) + "/partition").c_str(), F_OK) == 0;
    // A disk has one SCSI generic node, if any; more than one entry is not a
    // layout sysfs gives, and is left to the scan.
    std::vector<int> nodes = sgEntries((std::string(sys) + "/device/scsi_generic").c_str());
    // A lone "sg3" entry gives 3; a partition, or a disk with no entry, leaves genericNode
    // untouched.
    if (!facts->partition && nodes.size() == 1) facts->genericNode = nodes[0];
    return 0;
}

int setRealBlocking(int fd)
{
    // F_SETFL replaces all the status flags, so the current ones are read first and only
    // O_NONBLOCK is cleared.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    return ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

int LinuxSgDriver::open(const char* path, int flags) { return ::open(path, flags); }

int LinuxSgDriver::getIdLun(int fd, ScsiIdLun* idlun) { return ::ioctl(fd, SCSI_IOCTL_GET_IDLUN, idlun); }

ssize_t LinuxSgDriver::write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }

ssize_t LinuxSgDriver::read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }

int LinuxSgDriver::close(int fd) { return ::close(fd); }

int LinuxSgDriver::setBlocking(int fd) { return setRealBlocking(fd); }

int LinuxSgDriver::describe(int fd, DeviceFacts* facts) { return describeRealDevice(fd, facts); }

std::vector<int> LinuxSgDriver::genericNodes() { return sgEntries("/dev"); }
