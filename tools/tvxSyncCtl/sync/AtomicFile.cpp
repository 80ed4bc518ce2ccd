/*
 * Writes a file by way of a flushed temporary that is renamed into place.
 */
#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FileIo.h"

bool replaceFile(const std::string& path, const std::string& text, mode_t mode, std::string* error)
{
    // Beside the target, because rename cannot cross file systems.
    const std::string tmp = path + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // mkstemp creates the file as 0600, so the mode is set here. The flush comes before the
    // rename, or a crash could leave the new name on missing data.
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    // Kept now, since close and unlink may overwrite errno.
    int err = errno;
    if (::close(fd) != 0 && ok) {
        err = errno;
        ok = false;
    }
    if (ok && ::rename(name.data(), path.c_str()) != 0) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(name.data());
        *error = "cannot write " + path + ": " + std::strerror(err);
        return false;
    }
    // The rename is durable only once the directory is.
    int dfd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0) {
        *error = "cannot flush the directory of " + path + ": " + std::strerror(errno);
        if (dfd >= 0) ::close(dfd);
        return false;
    }
    ::close(dfd);
    return true;
}
