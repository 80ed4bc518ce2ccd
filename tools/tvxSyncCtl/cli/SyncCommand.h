#ifndef TVXSYNCCTL_SYNCCOMMAND_H
#define TVXSYNCCTL_SYNCCOMMAND_H

#include <string>
#include <vector>

#include "Sync.h"

// The options of `tvxSyncCtl sync`. One table of them serves the command
// line, the configuration file of a pair (--config FILE) and the help text,
// so an option added once is known everywhere.
//
// A configuration file holds "key = value" lines whose keys are the long
// option names (blank lines and lines starting with '#' are ignored; a '#'
// after a blank starts a comment). A flag takes yes or no. Relative paths
// are taken from the file's directory. Options on the command line override
// the file. A pair described by NAME.conf is called NAME (in the metrics),
// and its resume file is NAME.resume in the state directory unless the file
// names one.

enum SyncCommandOutcome { SYNC_RUN, SYNC_HELP, SYNC_USAGE_ERROR };

// Parses the words of `sync` (words[0] is "sync") into *options. SYNC_RUN
// when the sync is to run; SYNC_HELP for --help; SYNC_USAGE_ERROR with the
// reason in *message (which names the file, line and key of a bad
// configuration line), or with *message "" when getopt_long has already
// said it.
SyncCommandOutcome parseSyncCommand(const std::vector<std::string>& words, SyncOptions* options,
                                    std::string* message);

// The text of `tvxSyncCtl sync --help`.
std::string syncHelp();

#endif
