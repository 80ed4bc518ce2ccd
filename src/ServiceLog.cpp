#include "ServiceLog.h"

#include <cstdio>
#include <cstring>

#include "TmpFiles.h"

const char kServiceLogPath[] = "/tmp/tovrex.log";
const char kStartSyncLine[] = "Start sync!";
const char kFailedCausePrefix[] = "Job failed: ";
const char kAbortedCausePrefix[] = "Job aborted: ";

namespace {

bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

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

}  // namespace

bool isCauseLine(const std::string& line)
{
    return startsWith(line, kFailedCausePrefix) || startsWith(line, kAbortedCausePrefix);
}

void writeLogLine(const std::string& text, LogPriority)
{
    appendToExistingFile(kServiceLogPath, escapeControls(text) + "\n");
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
