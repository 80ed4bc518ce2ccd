#ifndef TVX_LOGWRITER_H
#define TVX_LOGWRITER_H

#include <string>

// Writes the service's log lines to the places ServiceLog.h describes.

enum class LogPriority { Info, Error };

// Writes one line of the log. A control character in `text` (a path can
// hold one) is written as \xNN, so that every call makes exactly one line.
// Safe from any thread; never blocks on a reader of the log.
void writeLogLine(const std::string& text, LogPriority priority);

// An error number as cause lines give it: "No such file or directory
// (errno=2)".
std::string errnoText(int err);

#endif
