/*
 * Opens the disks a job works on, moves whole blocks to and from them at explicit offsets, and
 * words the cause clauses for failures. openDevice hands out a descriptor only after the file type
 * has passed. preadn and pwriten carry on after partial transfers and keep no file position, and
 * their results feed readCause and writeCause, which take an error number of 0 to mean that no
 * system call failed.
 */
#include "DeviceIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "LogWriter.h"
#include "ServiceLog.h"

namespace {

std::string openCause(const std::string& device, int flags, int err)
{
    // The access mode is a field, not a set of bits (O_RDONLY is 0), so it is masked and compared.
    const char* purpose = (flags & O_ACCMODE) == O_WRONLY ? " for writing: " : " for reading: ";
    return "cannot open " + device + purpose + errnoText(err);
}

}  // namespace

int openDevice(const std::string& path, int flags, const std::string& device, std::string* cause)
{
    // O_NONBLOCK keeps the open of a FIFO without a peer from hanging before its type can be
    // checked.
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *cause = openCause(device, flags, errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *cause = openCause(device, flags, errno);
    } else {
        // Nothing has been read or written yet when the type is wrong. A
        // directory is let through: its reads fail by themselves (EISDIR),
        // with the stage's own lines, as an open for writing does.
        *cause = S_ISDIR(st.st_mode) ? std::string() : deviceTypeProblem(device, st.st_mode);
    }
    // An empty cause is the success mark here, so both branches above must assign it, whatever the
    // caller left in it.
    if (cause->empty()) {
        // The descriptor goes back to blocking mode, with its other status flags kept.
        int modeFlags = fcntl(fd, F_GETFL);
        if (modeFlags >= 0 && fcntl(fd, F_SETFL, modeFlags & ~O_NONBLOCK) == 0) return fd;
        *cause = openCause(device, flags, errno);
    }
    ::close(fd);
    return -1;
}

std::string deviceTypeProblem(const std::string& device, mode_t mode)
{
    const char* kind;
    switch (mode & S_IFMT) {
    case S_IFREG:
    case S_IFBLK: return "";
    case S_IFIFO: kind = "a FIFO"; break;
    case S_IFCHR: kind = "a character device"; break;
    case S_IFDIR: kind = "a directory"; break;
    case S_IFSOCK: kind = "a socket"; break;
    default: kind = "of an unknown type"; break;
    }
    return device + " is " + kind + ", not a block device or a regular file";
}

int preadn(int fd, void* vptr, int nbytes, off_t offset)
{
    char* ptr = static_cast<char*>(vptr);
    int nleft = nbytes;
    while (nleft > 0) {
        // After 1000 of 4096 bytes, the next call asks for 3096 at offset + 1000.
        ssize_t nread = ::pread(fd, ptr, static_cast<size_t>(nleft), offset + (nbytes - nleft));
        // An error drops the count of bytes already read; only end of file gives a short count.
        if (nread < 0) return -1;
        if (nread == 0) break;
        nleft -= static_cast<int>(nread);
        ptr += nread;
    }
    return nbytes > 0 ? nbytes - nleft : 0;
}

int pwriten(int fd, const void* vptr, int nbytes, off_t offset)
{
    const char* ptr = static_cast<const char*>(vptr);
    int nleft = nbytes;
    while (nleft > 0) {
        ssize_t nwritten = ::pwrite(fd, ptr, static_cast<size_t>(nleft), offset + (nbytes - nleft));
        // Unlike preadn, never returns a partial count: the result is nbytes, 0 or -1.
        if (nwritten <= 0) return static_cast<int>(nwritten);
        nleft -= static_cast<int>(nwritten);
        ptr += nwritten;
    }
    return nbytes > 0 ? nbytes : 0;
}

std::string readCause(const std::string& device, QWORD position, int got, int err)
{
    if (err != 0) return "cannot read " + device + " at byte " + std::to_string(position) + ": " + errnoText(err);
    // With position 1048576 and got 512, the reported end is byte 1049088.
    QWORD end = position + static_cast<QWORD>(got > 0 ? got : 0);
    return device + " ends at byte " + std::to_string(end) + ", inside the job's range";
}

std::string writeCause(const std::string& device, QWORD position, int err)
{
    return "cannot write " + device + " at byte " + std::to_string(position) + ": " +
           (err != 0 ? errnoText(err) : std::string("the device took no bytes"));
}
