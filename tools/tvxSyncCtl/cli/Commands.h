#ifndef TVXSYNCCTL_COMMANDS_H
#define TVXSYNCCTL_COMMANDS_H

#include <string>
#include <vector>

// tvxSyncCtl as a whole: its own options, then one of its commands from
// their table (each with its word, its option table, how it runs and its
// help), or, for any other word, a command of the service (the raw form,
// ServiceCommands.h). `words` are the program's arguments; returns the exit
// status. The commands' exit statuses are in their help texts.
int runClient(const std::vector<std::string>& words);

// The text of `tvxSyncCtl --help`: every command's help, then the raw
// form's.
std::string clientHelp();

#endif
