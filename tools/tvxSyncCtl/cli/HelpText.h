#ifndef TVXSYNCCTL_HELPTEXT_H
#define TVXSYNCCTL_HELPTEXT_H

// The texts of `tvxSyncCtl --help` and `tvxSyncCtl COMMAND --help`: the
// usage head, one text per command of the client's own, and the raw form's.
// The text of sync is made from its option table (SyncCommand.h).
extern const char kWatchHelp[];
extern const char kProbeHelp[];
extern const char kDiffHelp[];
extern const char kStatusHelp[];
extern const char kUsageHead[];
extern const char kRawHelp[];
// The first line of `tvxSyncCtl COMMAND --help` for a command of the
// service (kRawHelp follows it).
extern const char kRawCommandUsage[];

#endif
