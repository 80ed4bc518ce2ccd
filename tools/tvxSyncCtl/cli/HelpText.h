#ifndef TVXSYNCCTL_HELPTEXT_H
#define TVXSYNCCTL_HELPTEXT_H

// The words of `tvxSyncCtl --help` and `tvxSyncCtl COMMAND --help` around
// the option lines, which come from each command's option table
// (Commands.cpp, ServiceCommands.cpp, SyncCommand.cpp): the usage head, and
// for each command the lines above its options and below them.
extern const char kUsageHead[];
extern const char kWatchAbout[];
extern const char kWatchTail[];
extern const char kProbeAbout[];
extern const char kProbeTail[];
extern const char kDiffAbout[];
extern const char kDiffTail[];
extern const char kStatusHelp[];
extern const char kPairsAbout[];
extern const char kPairsTail[];
// The raw form: what it is, the note on set's SIZE, and what follows the
// options of tvxSyncCtl itself.
extern const char kRawAbout[];
extern const char kSetSizeNote[];
extern const char kRawTail[];
// The first lines of `tvxSyncCtl COMMAND --help` for a command of the
// service (the raw form's help follows them).
extern const char kRawCommandUsage[];

#endif
