/*
 * Names, opens, publishes, reads and removes the small files that clients keep beside the control
 * socket. Writing goes through a temporary that is renamed over the final name, while reading
 * starts with openTrusted and goes on with its descriptor, so the file checked is the file read. A
 * name may pass to a new file between two steps, which is why removal compares the inode first.
 * Nothing is kept between calls, and a returned descriptor belongs to the caller.
 */
#include "LockFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FileIo.h"

std::string clientFileDirectory(const std::string& socketPath) { return directoryOf(socketPath); }

std::string clientLockPath(const std::string& socketPath)
{
    return clientFileDirectory(socketPath) + "/tvxSyncCtl.lock";
}

std::string jobLockPath(const std::string& socketPath, uint64_t job)
{
    return clientFileDirectory(socketPath) + "/tvxSyncCtl.job." + std::to_string(job) + ".lock";
}

std::string jobOutcomePath(const std::string& socketPath, uint64_t job)
{
    return clientFileDirectory(socketPath) + "/tvxSyncCtl.job." + std::to_string(job) + ".outcome";
}

std::string untrustedFile(const struct stat& st)
{
    if (!S_ISREG(st.st_mode)) return "it is not a plain file";
    if (st.st_uid != 0 && st.st_uid != geteuid()) return "it belongs to uid " + std::to_string(st.st_uid);
    // Also catches a count of 0, when the name was removed or replaced between the open and the
    // fstat.
    if (st.st_nlink != 1) return "it has " + std::to_string(st.st_nlink) + " links";
    // Tests the group and other bits: 0600 passes, 0640 leaves 040 and is refused.
    if ((st.st_mode & 077) != 0) return "other users may open it";
    return "";
}

int openTrusted(const std::string& path, bool write, std::string* why)
{
    why->clear();
    const int fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A missing file leaves *why empty, which is how a caller tells absence from failure.
        if (errno != ENOENT) *why = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st;
    const std::string wrong = fstat(fd, &st) == 0 ? untrustedFile(st) : std::string(std::strerror(errno));
    if (wrong.empty()) return fd;
    ::close(fd);
    *why = "refusing " + path + ": " + wrong;
    return -1;
}

bool moveAside(const std::string& path)
{
    for (int n = 0; n < 100; ++n) {
        const std::string aside = path + ".planted-" + std::to_string(getpid()) + "-" + std::to_string(n);
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return true;
        // Only a name already in use is worth the next number; any other error would come back.
        if (errno != EEXIST) return false;
    }
    return false;
}

bool publishFile(const std::string& path, const std::string& text, int* lockedFd, std::string* why)
{
    // mkostemp writes the name it chose into its argument, so it needs a writable copy with a
    // terminating NUL.
    std::vector<char> name(path.begin(), path.end());
    const std::string suffix = ".XXXXXX";
    name.insert(name.end(), suffix.begin(), suffix.end());
    name.push_back('\0');
    // mkstemp: a new file of this user, mode 0600, O_EXCL (nothing planted
    // at the temporary's name is opened).
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        *why = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // The lock belongs to the open file, not to its name, and so survives the rename.
    bool ok = writeAll(fd, text) && (lockedFd == nullptr || ::flock(fd, LOCK_EX | LOCK_NB) == 0);
    if (ok && ::rename(name.data(), path.c_str()) != 0) {
        // A file cannot be renamed over a directory; that one is moved aside and the rename tried
        // once more.
        ok = (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) && moveAside(path) &&
             ::rename(name.data(), path.c_str()) == 0;
    }
    // Saved before unlink and close, which may change errno.
    const int err = errno;
    if (!ok) {
        ::unlink(name.data());
        ::close(fd);
        *why = "cannot write " + path + ": " + std::strerror(err);
        return false;
    }
    if (lockedFd != nullptr) {
        *lockedFd = fd;
    } else {
        ::close(fd);
    }
    return true;
}

bool readWhole(int fd, std::string* text)
{
    text->clear();
    char buf[4096];
    // The limit is tested before each read; a longer file is cut off there and still returns true.
    for (off_t at = 0; at < 65536;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text->append(buf, static_cast<size_t>(n));
        at += n;
    }
    return true;
}

void unlinkIfSame(const std::string& path, int fd)
{
    struct stat held, named;
    // lstat looks at a link itself, not at its target. The open descriptor keeps the inode number
    // from being reused, so equal device and inode mean the same file.
    if (fstat(fd, &held) != 0 || lstat(path.c_str(), &named) != 0) return;
    if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) ::unlink(path.c_str());
}
