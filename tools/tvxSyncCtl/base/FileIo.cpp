/*
 * Small helpers over POSIX file descriptors and path strings.
 */
#include "FileIo.h"

#include <unistd.h>

#include <cerrno>

bool writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing counts as failure, since retrying it could loop forever.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string directoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/a" gives "/", not an empty string; "a/b/" gives "a/b".
    return slash == 0 ? "/" : path.substr(0, slash);
}
