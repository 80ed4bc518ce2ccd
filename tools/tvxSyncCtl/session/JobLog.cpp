#include "JobLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ServiceLog.h"

LogMark markJobLog()
{
    LogMark mark;
    struct stat st;
    if (stat(kServiceLogPath, &st) == 0 && S_ISREG(st.st_mode)) {
        mark.existed = true;
        mark.dev = st.st_dev;
        mark.ino = st.st_ino;
        mark.size = static_cast<uint64_t>(st.st_size);
    }
    return mark;
}

std::string lastCauseLine(const LogMark& mark)
{
    // Non-blocking: a FIFO planted at the log's name must not hold the client.
    int fd = open(kServiceLogPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return "";
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return "";
    }
    bool sameLog = mark.existed && st.st_dev == mark.dev && st.st_ino == mark.ino &&
                   static_cast<uint64_t>(st.st_size) >= mark.size;
    if (sameLog && lseek(fd, static_cast<off_t>(mark.size), SEEK_SET) < 0) {
        close(fd);
        return "";
    }

    std::string cause;
    std::string pending;
    bool firstLine = true;
    bool nextJob = false;
    char buf[65536];
    ssize_t n;
    while (!nextJob && (n = read(fd, buf, sizeof buf)) > 0) {
        pending.append(buf, static_cast<size_t>(n));
        size_t begin = 0, eol;
        while ((eol = pending.find('\n', begin)) != std::string::npos) {
            std::string line = pending.substr(begin, eol - begin);
            begin = eol + 1;
            // The job's own "Start sync!" is the first line after the mark
            // (unless the log was made during the job); any other begins the
            // next job.
            if (line == kStartSyncLine && !firstLine) {
                nextJob = true;
                break;
            }
            firstLine = false;
            if (isCauseLine(line)) cause = line;
        }
        pending.erase(0, begin);
    }
    close(fd);
    return cause;
}
