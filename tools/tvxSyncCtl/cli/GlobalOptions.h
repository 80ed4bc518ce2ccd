#ifndef TVXSYNCCTL_GLOBALOPTIONS_H
#define TVXSYNCCTL_GLOBALOPTIONS_H

#include <chrono>
#include <string>
#include <vector>

// The options of tvxSyncCtl itself, before COMMAND.
struct GlobalOptions {
    std::chrono::milliseconds bound{30000};  // --timeout: per request to the service
};

// Reads the options at the start of `words` ("--timeout SECONDS" or
// "--timeout=SECONDS", again and again) into *options and drops them from
// *words. False with *message when a value is bad.
bool parseGlobalOptions(std::vector<std::string>* words, GlobalOptions* options, std::string* message);

// Their lines in the help text, from their table.
std::string globalOptionLines();

#endif
