#ifndef TVX_STORAGEEMU_H
#define TVX_STORAGEEMU_H

// The storage server and SCSI generic host that tvxStorageEmu emulates: the
// command's execution over the exported disks with the emulator's
// misbehaviours, and the socket service behind the emulated "/dev/sgN" nodes
// (the transport is described in SgEmuProtocol.h; the request's parser is
// DigestRequest.h, the command line EmuOptions.h).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "DigestPool.h"
#include "DigestRequest.h"
#include "DigestServer.h"
#include "EmuOptions.h"
#include "Mutex.h"
#include "SgDriver.h"
#include "Types.h"
#include "WindowPrefetch.h"

namespace storageemu {

// How many nice steps below its starting priority the emulator runs.
const int kEmulatorNice = 10;
// How many windows past the one asked for are read ahead (two or three
// measured the same as one on ext4 with cold caches).
const QWORD kAheadWindows = 1;
// How far past what it was asked to read the system may read ahead of its
// own (the largest read_ahead_kb it is given): released with what was read
// ahead in vain.
const QWORD kReadAheadReach = 64 << 20;

// ---- The server ----------------------------------------------------------

// One exported disk.
struct Export {
    std::string path;
    int fd;            // open read-only for the server's lifetime
    int aheadFd;       // the same, for the read-ahead of the next windows alone
    bool blockDevice;  // identity by rdev; else by dev and ino
    bool inMemory;     // a file on tmpfs or ramfs: nothing to read ahead or release
    QWORD rdev, dev, ino;
    unsigned node;     // N of its "/dev/sgN"
    ScsiIdLun idlun;
};

// Owns the exported disks and answers commands. execute() and the identity
// look-ups may run on any number of threads at once: the exports are fixed
// after open(), pread is positionless, the command counter is atomic, and
// the digest pool takes calls from any number of threads.
class StorageServer {
public:
    explicit StorageServer(const Options& options);
    ~StorageServer();
    StorageServer(const StorageServer&) = delete;
    StorageServer& operator=(const StorageServer&) = delete;

    // Opens every export read-only. False with a message when one cannot be
    // opened, is neither a regular file nor a block device, or the nodes do
    // not fit below "/dev/sg32".
    bool open(std::string* error);
    const std::vector<Export>& exports() const { return exports_; }

    // What one node connection keeps between its commands.
    struct Session {
        std::vector<BYTE> request;  // the command as it arrived
        std::vector<BYTE> scratch;  // the window's bytes
        // What was read ahead for this connection's next commands:
        // [aheadOffset, aheadEnd) of aheadFd (none when empty), from the end
        // of its last read-ahead window.
        int aheadFd = -1;
        QWORD aheadOffset = 0, aheadEnd = 0;
    };

    // One command on the node of export `disk`, numbered from 1 across the
    // whole server: the bytes its read returns. Applies --fail-every,
    // --short-every and --lie-sector; *number receives the command's number.
    // `session` belongs to the calling connection.
    std::vector<BYTE> execute(const Export& disk, const BYTE* request, size_t len, Session* session,
                              QWORD* number);

    // Commands answered and the bytes of their replies (what crossed the
    // emulated link towards the host), since the server started.
    QWORD commandCount() const { return commands_.load(); }
    QWORD replyBytes() const { return replyBytes_.load(); }

    // The export of node `n`, or nullptr.
    const Export* findNode(unsigned n) const;
    // The export that is this block device or file, or nullptr.
    const Export* identify(DWORD kind, QWORD rdev, QWORD dev, QWORD ino) const;

    // --delay-ms and --stall-after for command `number`, on the connection's
    // thread before its reply goes out: sleeps the delay, then, when the
    // command falls in the stall, waits until resume() is called.
    void holdReply(QWORD number);
    // Ends a stall (SIGUSR1): held replies go out in order, and later
    // commands are answered again.
    void resume();

    // Serves connections on `listenFd` until the process ends: one thread per
    // connection. Never returns unless accept fails fatally.
    void serve(int listenFd);

private:
    void serveConnection(int fd);
    void serveNode(int fd, const Export& disk);
    std::unique_ptr<Session> takeSession();
    void giveSession(std::unique_ptr<Session> session);
    // Before a read-ahead window [offset, offset + len) of `disk` is read for
    // `session`, on its connection's thread: releases what was read ahead
    // for it when this is not the window that follows its last one, and
    // reads ahead the next kAheadWindows windows.
    void readAhead(const Export& disk, QWORD offset, QWORD len, Session* session);
    // Releases what was read ahead for `session` (its connection ended, or
    // it asked for another window).
    void forgetReadAhead(Session* session);

    // Sessions of ended connections, kept for the next ones (a session
    // carries only buffers, no state of a disk that a later command could
    // take: its read-ahead is forgotten when its connection ends).
    static const size_t kIdleSessions = 4;
    Mutex sessionsMutex_;
    std::vector<std::unique_ptr<Session>> idleSessions_ GUARDED_BY(sessionsMutex_);

    const Options options_;
    // The threads that digest a window's parts at once (--digest-threads),
    // shared by every connection.
    DigestPool pool_;
    // The read-ahead of every connection's next window, and the release of
    // the windows done, on one thread.
    WindowPrefetch prefetch_;
    std::vector<Export> exports_;
    std::atomic<QWORD> commands_;
    std::atomic<QWORD> replyBytes_;
    Mutex stallMutex_;
    std::condition_variable_any stallCond_;
    bool resumed_ GUARDED_BY(stallMutex_);
};

}  // namespace storageemu

#endif
