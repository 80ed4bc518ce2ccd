/*
 * Holds the log's fixed texts and tells a job's cause line by its prefix.
 */
#include "ServiceLog.h"

#include <cstring>

const char kServiceLogPath[] = "/tmp/tovrex.log";
const char kStartSyncLine[] = "Start sync!";
const char kFailedCausePrefix[] = "Job failed: ";
const char kAbortedCausePrefix[] = "Job aborted: ";

namespace {

bool startsWith(const std::string& text, const char* prefix)
{
    // compare clamps the count to the text's length, so a line shorter than the prefix is unequal.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

bool isCauseLine(const std::string& line)
{
    return startsWith(line, kFailedCausePrefix) || startsWith(line, kAbortedCausePrefix);
}
