#include "LogWriter.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Mutex.h"
#include "ServiceLog.h"
#include "TmpFiles.h"

namespace {

std::string escapeControls(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

// True when the service's standard error is systemd's journal: systemd sets
// JOURNAL_STREAM to "DEV:INODE" of the stream it connects to a service's
// standard output and error, and a descriptor that still is that stream
// has the same numbers.
bool stderrIsJournal()
{
    const char* value = std::getenv("JOURNAL_STREAM");
    unsigned long long dev, ino;
    char rest;
    if (value == nullptr || std::sscanf(value, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
    struct stat st;
    return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

Mutex journalMutex;

// One record of the journal's stream protocol: "<3>TEXT\n" (an error) or
// "<6>TEXT\n". Written only when the stream takes it at once: a journal that
// has fallen behind costs lines, never a wait of the command thread or a
// stage. The lock keeps the check and the write of one thread together.
void writeToJournal(const std::string& line, LogPriority priority)
{
    static const bool journal = stderrIsJournal();
    if (!journal) return;
    std::string record = (priority == LogPriority::Error ? "<3>" : "<6>") + line + "\n";
    MutexLock guard(&journalMutex);
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return;
    ssize_t written = ::write(STDERR_FILENO, record.data(), record.size());
    (void)written;  // a lost journal costs its lines only
}

}  // namespace

void writeLogLine(const std::string& text, LogPriority priority)
{
    std::string line = escapeControls(text);
    appendToExistingFile(kServiceLogPath, line + "\n");
    writeToJournal(line, priority);
}

std::string errnoText(int err)
{
    // The GNU strerror_r: safe on the stage threads, unlike strerror.
    char buffer[128];
    const char* description = strerror_r(err, buffer, sizeof buffer);
    char text[256];
    std::snprintf(text, sizeof text, "%s (errno=%d)", description, err);
    return text;
}
