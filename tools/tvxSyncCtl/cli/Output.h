#ifndef TVXSYNCCTL_OUTPUT_H
#define TVXSYNCCTL_OUTPUT_H

#include <string>

// What every command of the client writes the same way.

// Writes all of `data` to standard output; false on a write error.
bool writeStdout(const std::string& data);

// A help text on standard output: exit status 0, or 1 when it cannot be
// written.
int printHelp(const std::string& text);

// A usage error: `message` (when not "") and where to find help, for the
// client as a whole or for `command`, on standard error. Exit status 2.
int usageError(const std::string& message, const std::string& command = "");

#endif
