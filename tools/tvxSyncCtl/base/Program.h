#ifndef TVXSYNCCTL_PROGRAM_H
#define TVXSYNCCTL_PROGRAM_H

// The client's name, as its messages on standard error begin:
// "tvxSyncCtl: ...". The same for tvxSyncCtlEmu, which is the same program.
extern const char kProgram[];

#endif
