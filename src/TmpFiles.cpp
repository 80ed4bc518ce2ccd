/*
 * Writes files in a directory that others can write to, either by appending in place or by
 * swapping in a finished copy. Appending judges the file through its open descriptor, so the name
 * cannot be switched between check and write. Replacing and the later clean-up share one naming
 * scheme, from splitPath, by which leftovers are recognised.
 */
#include "TmpFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// "/tmp/FailedSectors" -> directory "/tmp", temporary prefix ".FailedSectors."
void splitPath(const char* path, std::string* dir, std::string* prefix)
{
    std::string p(path);
    size_t slash = p.rfind('/');
    *dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    *prefix = "." + (slash == std::string::npos ? p : p.substr(slash + 1)) + ".";
}

// Continues after short writes and interrupted calls. On false, leading bytes may already be
// written.
bool writeAll(int fd, const char* data, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

bool appendToExistingFile(const char* path, const std::string& text)
{
    // O_NONBLOCK makes opening a FIFO without a reader fail instead of waiting for one.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                (st.st_uid == 0 || st.st_uid == geteuid());
    bool written = ours && writeAll(fd, text.data(), text.size());
    ::close(fd);
    return written;
}

bool replaceFile(const char* path, const std::string& content, mode_t mode)
{
    std::string dir, prefix;
    splitPath(path, &dir, &prefix);
    std::string tmpl = dir + "/" + prefix + "XXXXXX";
    int fd = mkostemp(&tmpl[0], O_CLOEXEC);
    if (fd < 0) return false;
    // mkostemp creates the file with mode 0600; fchmod then sets `mode` exactly, whatever the
    // umask.
    bool ok = fchmod(fd, mode) == 0 && writeAll(fd, content.data(), content.size());
    // close comes first in the expression so that it runs even after a failed write.
    ok = (::close(fd) == 0) && ok;
    if (ok && rename(tmpl.c_str(), path) == 0) return true;
    unlink(tmpl.c_str());
    return false;
}

// A temporary still being written matches too, so this must not overlap a replaceFile of the same
// path.
void removeStaleReplacements(const char* path)
{
    std::string dir, prefix;
    splitPath(path, &dir, &prefix);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    int dfd = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        // The six characters are those mkostemp puts for XXXXXX: for "/tmp/FailedSectors", 15 + 6
        // = 21.
        if (std::strlen(e->d_name) != prefix.size() + 6) continue;
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid()) {
            unlinkat(dfd, e->d_name, 0);
        }
    }
    closedir(d);
}
