/*
 * Sends the client's output: whole strings to standard output through write(), past stdio's
 * buffer, and usage errors to standard error.
 */
#include "Output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

bool writeStdout(const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(STDOUT_FILENO, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A short write only moves `done` on and the next round sends the rest. A write of 0 bytes
        // counts as an error, since retrying it could loop forever.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int printHelp(const std::string& text) { return writeStdout(text) ? 0 : 1; }

int usageError(const std::string& message, const std::string& command)
{
    if (!message.empty()) std::fprintf(stderr, "tvxSyncCtl: %s\n", message.c_str());
    if (command.empty()) {
        std::fprintf(stderr, "Usage: tvxSyncCtl [--timeout SECONDS] COMMAND [ARGUMENT...]\n"
                             "Try 'tvxSyncCtl --help' for the commands.\n");
    } else {
        std::fprintf(stderr, "Try 'tvxSyncCtl %s --help'.\n", command.c_str());
    }
    return 2;
}
