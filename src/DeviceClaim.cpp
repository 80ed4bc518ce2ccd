#include "DeviceClaim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "LogWriter.h"

int claimExclusively(int fd, int flags, const std::string& device, std::string* cause)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *cause = "cannot examine " + device + ": " + errnoText(errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISBLK(st.st_mode)) return fd;
    // Through the descriptor, not the path: the device claimed is the one
    // already open, whatever the path names by now. O_EXCL without O_CREAT
    // is the exclusive open of a block device.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    int claimed = ::open(self, (flags & O_ACCMODE) | O_EXCL | O_NOCTTY | O_CLOEXEC);
    int err = errno;
    ::close(fd);
    if (claimed >= 0) return claimed;
    if (err == EBUSY) {
        *cause = device + " is in use (mounted or held by another driver)";
    } else {
        *cause = "cannot open " + device + " exclusively: " + errnoText(err);
    }
    return -1;
}
