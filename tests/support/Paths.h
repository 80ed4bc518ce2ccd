#ifndef TVXTEST_PATHS_H
#define TVXTEST_PATHS_H

// The fixed paths of the service, its client and the emulated storage
// server, in one place. All are in /tmp, which main.cpp makes private to each
// test process, so a test may create, plant and remove them freely.

namespace tvxtest {

inline constexpr char kControlSocket[] = "/tmp/tvxSyncSvc.sock";     // the service's control socket
inline constexpr char kServiceLock[] = "/tmp/tvxSyncSvc.lock";       // held by the service that serves it
inline constexpr char kFailedSectorsFile[] = "/tmp/FailedSectors";  // rewritten by every status
inline constexpr char kLogFile[] = "/tmp/tovrex.log";               // the log, appended to when it exists
inline constexpr char kEmuSocket[] = "/tmp/tvxStorageEmu.sock";     // the storage emulator's rendezvous

}  // namespace tvxtest

#endif
