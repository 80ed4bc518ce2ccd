#ifndef TVXSYNCCTL_SERVICECOMMANDS_H
#define TVXSYNCCTL_SERVICECOMMANDS_H

#include <chrono>
#include <string>
#include <vector>

// The raw form: any word that is not one of the client's own commands is a
// command of the service. The words go to the service as one request (of at
// most 1023 bytes) and the reply is printed byte for byte. On a terminal, a
// pipe or a socket a reply that does not end in a line feed gets one, so
// that the shell's prompt (or the reader's next line) starts on its own
// line; into a file the bytes go unchanged, and an empty reply prints
// nothing. A refusal (one of the service's refusals, or "Help message" to a
// word it does not know) goes to standard error.
//
// Exit status: 0 when the service answered the request, 1 when it refused
// it or could not be reached, is not trusted or did not answer in time
// (`bound`), 2 for a request the service cannot take. `COMMAND --help`
// prints the raw form's help and sends nothing.
int runServiceCommand(std::chrono::milliseconds bound, const std::vector<std::string>& words);

// The raw form's help: the service's commands (set with its options) and
// the options of tvxSyncCtl itself, from their tables.
std::string serviceCommandsHelp();

#endif
