#ifndef TVXSYNCCTL_LOCKFILES_H
#define TVXSYNCCTL_LOCKFILES_H

#include <sys/types.h>

#include <cstdint>
#include <string>

// The client's own files, kept beside the service's control socket (so a
// private /tmp gives private files):
//
//   tvxSyncCtl.lock              the client-wide lock (ClientLock)
//   tvxSyncCtl.job.N.lock        the owner of the service's job N (JobOwner)
//   tvxSyncCtl.job.N.outcome     job N's outcome, handed to its owner by the
//                                client that released it (OutcomeHandOff)
//
// The directory is the world-writable /tmp, where any user may plant a name
// first, and the clients run as root. So a file is only ever read or locked
// when it is a plain file of root or of this process's user, with one link
// and no access for anyone else, opened without following a link and
// without blocking on a FIFO; a file is only ever written as a fresh
// temporary renamed over its name, so a planted link is replaced, not
// followed, and a reader never sees a partial file.

// The directory of the socket `socketPath` ("." when it has none).
std::string clientFileDirectory(const std::string& socketPath);
// The paths of the files above, for the service at `socketPath`.
std::string clientLockPath(const std::string& socketPath);
std::string jobLockPath(const std::string& socketPath, uint64_t job);
std::string jobOutcomePath(const std::string& socketPath, uint64_t job);

// What is wrong with the file `st` for this process, "" when it may be
// trusted: a plain file of root or of this user, with one link, that no
// other user may open.
std::string untrustedFile(const struct stat& st);

// Opens the existing file `path` read-only (read-write with `write`), with
// O_CLOEXEC. The descriptor, or -1 with *why ("" when nothing is at the
// name; else a sentence naming the path) when it cannot be opened or is
// not to be trusted (untrustedFile).
int openTrusted(const std::string& path, bool write, std::string* why);

// Renames what is at `path` to a fresh name beside it ("PATH.planted-PID-N").
// False (errno set) when it could not be renamed.
bool moveAside(const std::string& path);

// Publishes `text` as the file `path` (mode 0600): a fresh temporary in the
// same directory, written, then renamed over the name (a directory planted
// there moved aside first). With `lockedFd`, the
// temporary is locked (flock LOCK_EX) before it gets its name, and its
// descriptor is left open in *lockedFd for the caller to hold: the file is
// never seen unlocked. False with *why naming the path; nothing is left.
bool publishFile(const std::string& path, const std::string& text, int* lockedFd, std::string* why);

// The whole file behind `fd`, read from its start (at most 64 KiB: the
// client's files are a few lines). False when it cannot be read.
bool readWhole(int fd, std::string* text);

// Removes `path` when it still names the file open at `fd` (a name that
// another client has published anew in the meantime is left alone).
void unlinkIfSame(const std::string& path, int fd);

#endif
