#include "PageCache.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>

bool pagesReleasable(int fd)
{
    // A device's pages are the block layer's, whatever file system holds
    // its node (/dev is a tmpfs): only a regular file's are its file system's.
    struct stat st;
    struct statfs fs;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fstatfs(fd, &fs) != 0) return true;
    return fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC;
}

void releasePages(int fd, QWORD position, QWORD bytes)
{
    posix_fadvise(fd, static_cast<off_t>(position), static_cast<off_t>(bytes), POSIX_FADV_DONTNEED);
}

ReadBehind::ReadBehind(int descriptor)
    : fd(descriptor), releases(pagesReleasable(descriptor)), started(false), released(0), end(0)
{
}

void ReadBehind::read(QWORD position, QWORD bytes)
{
    if (!releases) return;
    if (!started) {
        started = true;
        released = position / kAlign * kAlign;
    }
    end = position + bytes;
    const QWORD upTo = end / kAlign * kAlign;
    if (upTo > released) {
        releasePages(fd, released, upTo - released);
        released = upTo;
    }
}

void ReadBehind::finish()
{
    if (started) releasePages(fd, released, end + kReadAheadBound - released);
}

// On tmpfs there is no write-back to start or wait for, and nothing to release.
WriteBehind::WriteBehind(int descriptor) : fd(descriptor), enabled(pagesReleasable(descriptor)), held(0) {}

int WriteBehind::written(QWORD position, QWORD bytes)
{
    if (!enabled || bytes == 0) return 0;
    // Start the write-back of the new range; it does not wait.
    if (sync_file_range(fd, static_cast<off64_t>(position), static_cast<off64_t>(bytes), SYNC_FILE_RANGE_WRITE) != 0) {
        // Not a file or device that takes it (EINVAL, ESPIPE): the final
        // flush does all the writing, as it would without write-behind.
        // Starting a write-back consumes no error.
        if (errno == EINVAL || errno == ESPIPE || errno == ENOSYS) {
            enabled = false;
            return 0;
        }
        return errno;
    }
    // The size is tested before merging, so a range can outgrow kStep: 7 MiB plus 4 gives 11.
    if (!ranges.empty() && ranges.back().first + ranges.back().second == position && ranges.back().second < kStep) {
        ranges.back().second += bytes;
    } else {
        ranges.emplace_back(position, bytes);
    }
    held += bytes;
    // held is the sum of the queued sizes, so ranges cannot be empty inside the loop.
    while (held > kWindow) {
        std::pair<QWORD, QWORD> oldest = ranges.front();
        ranges.pop_front();
        held -= oldest.second;
        if (sync_file_range(fd, static_cast<off64_t>(oldest.first), static_cast<off64_t>(oldest.second),
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
            return errno;
        }
        releasePages(fd, oldest.first, oldest.second);
    }
    return 0;
}

void WriteBehind::release()
{
    for (const std::pair<QWORD, QWORD>& r : ranges) releasePages(fd, r.first, r.second);
    ranges.clear();
    held = 0;
}
