#ifndef TVX_STORAGEEMU_H
#define TVX_STORAGEEMU_H

// The storage server and SCSI generic host that tvxStorageEmu emulates: the
// request's parser (the SCSI generic header around the digest server's
// command block), the command's execution over the exported disks with the
// emulator's misbehaviours, and the socket service behind the emulated
// "/dev/sgN" nodes (the transport is described in SgEmuProtocol.h).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DigestServer.h"
#include "SgDriver.h"
#include "Types.h"

namespace storageemu {

// ---- The digest command -------------------------------------------------

// The command block, its digests and the device's answers are the shared
// digest server's (DigestServer.h); this transport carries each command as a
// SCSI generic version-2 request, whose header the host's driver checks.
const size_t kHeaderLength = 36;   // sizeof(sg_header)
const size_t kRequestLength = 46;  // header and the 10-byte command block
const size_t kReadAheadReplyLength = kHeaderLength + kReadAheadBlocks * kDigestLength;  // 2084
const size_t kSingleReplyLength = kHeaderLength + kDigestLength;                        // 52
// How many nice steps below its starting priority the emulator runs.
const int kEmulatorNice = 10;

// Why a request is malformed. The header faults are refused the way the host's
// driver refuses them; the command block faults the way the device does (a
// CHECK CONDITION with ILLEGAL REQUEST sense).
enum class RequestFault {
    None,
    Length,       // the write is not 46 bytes
    PackLen,      // pack_len is not 46
    ReplyLen,     // reply_len does not match the form (2084 or 52)
    Opcode,       // byte 0 is not 0x3C
    Mode,         // byte 1 is not 0x01
    FormByte,     // byte 6 is neither 0x87 nor 0x00
    Window,       // 0x87: window 0 or not a multiple of 128; 0x00: sector count 0
    Control,      // byte 9 is not 0x00
};

struct DigestRequest {
    RequestFault fault;     // None: the fields below are valid
    Form form;
    DWORD startSector;      // first sector of block 0
    DWORD sectorsPerBlock;  // 1 to 511 (read-ahead) or 1 to 65535 (single)
    DWORD blocks;           // 128 or 1
    int packId;             // echoed in the reply header (when the header is whole)
    int replyLen;           // as the request gave it (when the header is whole)
};

// Parses one request as the node's write delivered it. Pure: no state, no
// system call; any bytes of any length are accepted and judged.
DigestRequest parseDigestRequest(const BYTE* data, size_t len);

// ---- The emulator's configuration ---------------------------------------

struct Options {
    std::vector<std::string> exports;  // --export PATH, in node order
    unsigned firstNode = 2;            // --first-node N: node of the first export
    unsigned sgTimeoutMs = 60000;      // --sg-timeout-ms N, advertised to each node
    unsigned failEvery = 0;            // --fail-every N: command N, 2N, ... fails
    unsigned shortEvery = 0;           // --short-every N: reply N, 2N, ... is cut short
    unsigned delayMs = 0;              // --delay-ms D: each reply waits D ms
    std::set<QWORD> lieSectors;        // --lie-sector S: digests of blocks starting at S are wrong
    long long stallAfter = -1;         // --stall-after N: commands after the Nth get no reply
    bool help = false;                 // --help
};

// Parses the command line. False with a message in *error when it is wrong.
bool parseOptions(int argc, char** argv, Options* options, std::string* error);
// The complete usage text.
std::string usage();

// ---- The server ----------------------------------------------------------

// One exported disk.
struct Export {
    std::string path;
    int fd;            // open read-only for the server's lifetime
    bool blockDevice;  // identity by rdev; else by dev and ino
    QWORD rdev, dev, ino;
    unsigned node;     // N of its "/dev/sgN"
    ScsiIdLun idlun;
};

// Owns the exported disks and answers commands. execute() and the identity
// look-ups may run on any number of threads at once: the exports are fixed
// after open(), pread is positionless, and the command counter is atomic.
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

    // Sessions of ended connections, kept for the next ones (a session
    // carries only buffers, no state of a disk that a later command could
    // take).
    static const size_t kIdleSessions = 4;
    std::mutex sessionsMutex_;
    std::vector<std::unique_ptr<Session>> idleSessions_;  // guarded by sessionsMutex_

    const Options options_;
    std::vector<Export> exports_;
    std::atomic<QWORD> commands_;
    std::atomic<QWORD> replyBytes_;
    std::mutex stallMutex_;
    std::condition_variable stallCond_;
    bool resumed_;  // guarded by stallMutex_
};

}  // namespace storageemu

#endif
