/*
 * Reads and writes a disk's bytes at given offsets in a file or block device, and can make a range
 * of sectors unreadable. Failure shows as a short count, not an error code: the bytes before the
 * fault are valid and the count tells where it lies. FileMedium needs a successful open first;
 * BadSectors only trims reads and passes everything else to the medium below.
 */
#include "Medium.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace scsitarget {

FileMedium::~FileMedium()
{
    if (fd_ >= 0) ::close(fd_);
}

bool FileMedium::open(const std::string& path, std::string* error)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    QWORD size = 0;
    bool known = ::fstat(fd, &st) == 0;
    if (known && S_ISREG(st.st_mode)) {
        size = static_cast<QWORD>(st.st_size);
    } else if (known && S_ISBLK(st.st_mode)) {
        unsigned long long bytes = 0;
        // st_size does not give a block device's capacity, so the driver is asked.
        known = ::ioctl(fd, BLKGETSIZE64, &bytes) == 0;
        size = bytes;
    } else {
        ::close(fd);
        *error = "cannot export " + path + ": neither a regular file nor a block device";
        return false;
    }
    if (!known || size == 0 || size % storageemu::kSectorSize != 0) {
        ::close(fd);
        *error = "cannot export " + path + ": its size is not a non-zero number of 512-byte sectors";
        return false;
    }
    // Set only after every check, so a failed open leaves the object unchanged.
    fd_ = fd;
    size_ = size;
    return true;
}

bool FileMedium::size(QWORD* bytes)
{
    *bytes = size_;
    return true;
}

QWORD FileMedium::read(BYTE* data, QWORD len, QWORD offset)
{
    QWORD got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd_, data + got, len - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the file, for instance after it shrank; stopping avoids an endless
        // loop.
        if (n <= 0) break;
        got += static_cast<QWORD>(n);
    }
    return got;
}

QWORD FileMedium::write(const BYTE* data, QWORD len, QWORD offset)
{
    QWORD put = 0;
    while (put < len) {
        ssize_t n = ::pwrite(fd_, data + put, len - put, static_cast<off_t>(offset + put));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        put += static_cast<QWORD>(n);
    }
    return put;
}

bool FileMedium::flush() { return ::fdatasync(fd_) == 0; }

QWORD BadSectors::read(BYTE* data, QWORD len, QWORD offset)
{
    const QWORD badStart = first_ * storageemu::kSectorSize;
    // One past the last bad byte. Sectors 8 to 9 cover 4096 up to 5120: a 4096-byte read at 2048
    // returns 2048 bytes, one at 4608 returns 0.
    const QWORD badEnd = (last_ + 1) * storageemu::kSectorSize;
    if (offset + len <= badStart || offset >= badEnd) return below_.read(data, len, offset);
    // The bytes before the first bad sector that the read reaches.
    if (offset >= badStart) return 0;
    return below_.read(data, badStart - offset, offset);
}

}  // namespace scsitarget
