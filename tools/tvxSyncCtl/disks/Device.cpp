/*
 * Examines a disk's path before a job is set up, and reads disk bytes without leaving extra pages
 * in the page cache. inspectDevice takes identity and size from the path and has backingStore
 * follow the layers below it. openForCheck and readFully belong together: the first turns
 * read-ahead off, so that the pages a read brings in stay within the range whose cache state the
 * second samples beforehand and restores afterwards.
 */
#include "Device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

// An image file and a loop device over it are different disks here; BackingStore::sameStore is
// what finds that they share bytes.
bool DeviceInfo::sameDisk(const DeviceInfo& other) const
{
    if (blockDevice != other.blockDevice) return false;
    return blockDevice ? rdev == other.rdev : (dev == other.dev && ino == other.ino);
}

std::string absolutePath(const std::string& path)
{
    if (!path.empty() && path[0] == '/') return path;
    // In /srv, "././a.img" becomes "/srv/a.img"; a leading "../" is kept for the kernel to
    // resolve.
    std::string rel = path;
    while (rel.compare(0, 2, "./") == 0) rel.erase(0, 2);
    char cwd[4096];
    // Without a working directory the path goes back as it came, still relative.
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    std::string base = cwd;
    if (base != "/") base += '/';
    return base + rel;
}

bool inspectDevice(const std::string& path, DeviceInfo* info, std::string* error)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = "cannot use " + path + ": " + std::strerror(errno);
        return false;
    }
    // Filled apart from *info, which stays untouched on every failure.
    DeviceInfo d;
    if (S_ISREG(st.st_mode)) {
        d.size = static_cast<uint64_t>(st.st_size);
        d.dev = st.st_dev;
        d.ino = st.st_ino;
    } else if (S_ISBLK(st.st_mode)) {
        d.blockDevice = true;
        d.rdev = st.st_rdev;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *error = "cannot open " + path + " to learn its size: " + std::strerror(errno);
            return false;
        }
        uint64_t size = 0;
        // stat reports no usable size for a block device, so the kernel is asked through an open
        // descriptor.
        int rc = ioctl(fd, BLKGETSIZE64, &size);
        // Kept before close, which may overwrite errno.
        int err = errno;
        close(fd);
        if (rc != 0) {
            *error = "cannot learn the size of " + path + ": " + std::strerror(err);
            return false;
        }
        d.size = size;
    } else {
        *error = "cannot use " + path + ": it is neither a block device nor a regular file";
        return false;
    }
    d.store = backingStore(path, st);
    *info = d;
    return true;
}

int openForCheck(const std::string& path, uint64_t offset, uint64_t length)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        // Advice only: when it cannot be followed the reads still work.
        posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    return fd;
}

namespace {

// The pages that hold [offset, offset + count) of `fd`, and which of them
// are cached now.
struct Residency {
    uint64_t first = 0;               // byte position of the first page
    std::vector<unsigned char> page;  // mincore's flags, one a page; empty when it cannot be told
};

Residency residency(int fd, uint64_t offset, size_t count)
{
    Residency r;
    const uint64_t pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // mmap needs a page-aligned start. With 4096-byte pages, offset 5000 and count 5000 give first
    // 4096, span 5904 and two flags.
    r.first = offset / pageSize * pageSize;
    const size_t span = static_cast<size_t>(offset + count - r.first);
    if (count == 0) return r;
    // Mapping alone brings no page in, so looking does not change what mincore reports.
    void* map = mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(r.first));
    if (map == MAP_FAILED) return r;
    r.page.resize((span + pageSize - 1) / pageSize);
    if (mincore(map, span, r.page.data()) != 0) r.page.clear();
    munmap(map, span);
    return r;
}

// Releases the pages of [offset, offset + count) that `before` did not find
// cached (every page, when it could not tell).
void releaseUncached(int fd, const Residency& before, uint64_t offset, size_t count)
{
    if (before.page.empty()) {
        posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(count), POSIX_FADV_DONTNEED);
        return;
    }
    const uint64_t pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    size_t i = 0;
    while (i < before.page.size()) {
        // Only the lowest bit of a mincore flag is defined, so the others are masked off.
        if (before.page[i] & 1) {
            ++i;
            continue;
        }
        // Neighbouring uncached pages go in one call: flags 1, 0, 0, 1 release two pages from
        // first + pageSize on. Starting from page positions matters, since the kernel keeps pages
        // that the advice covers only in part.
        size_t j = i;
        while (j < before.page.size() && !(before.page[j] & 1)) ++j;
        posix_fadvise(fd, static_cast<off_t>(before.first + i * pageSize), static_cast<off_t>((j - i) * pageSize),
                      POSIX_FADV_DONTNEED);
        i = j;
    }
}

long long readAll(int fd, void* buf, size_t count, uint64_t offset)
{
    char* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < count) {
        ssize_t n = pread(fd, p + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            // An error after some bytes still gives -1; the partial count is dropped.
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long long>(done);
}

}  // namespace

long long readFully(int fd, void* buf, size_t count, uint64_t offset)
{
    // The sample must come before the read, which makes its own pages resident.
    const Residency before = residency(fd, offset, count);
    long long got = readAll(fd, buf, count, offset);
    // The caller reports the read's errno, so it is kept across the release, which also runs after
    // a failed read.
    const int err = errno;
    releaseUncached(fd, before, offset, count);
    errno = err;
    return got;
}
