/*
 * Answers SCSI generic digest requests for a set of exported disks, with failures, delays and
 * stalls on demand. open() fills the export list and must succeed before serve(), whose connection
 * threads read that list without a lock. The first frame of a connection decides its use: one
 * identity answer, or an opened node whose commands serveNode() handles one after another. For
 * each command execute() parses the request, reads the window and hashes its blocks, then
 * holdReply() may keep the finished reply back before it is sent. The command counter, the stall
 * flag and the idle sessions are shared by all connections.
 */
#include "StorageEmu.h"

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <scsi/sg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "LaneMd5.h"
#include "SgEmuProtocol.h"

namespace storageemu {

// The whole structure is copied over the first kHeaderLength bytes of a reply, so another size
// would run into the digests or leave a gap.
static_assert(sizeof(sg_header) == kHeaderLength, "the version-2 header is 36 bytes");

namespace {

const BYTE kReadBufferOpcode = 0x3C;
const BYTE kVendorMode = 0x01;
const BYTE kReadAheadForm = 0x87;
const BYTE kSingleForm = 0x00;

// How a failed command is reported (sg_header fields). The device answers
// CHECK CONDITION: target_status holds the SCSI status shifted right by one
// (0x02 -> 0x01), DRIVER_SENSE says the sense buffer is filled, and `result`
// stays 0, since the kernel derives it from the host status alone. Only a
// request the host's driver itself refuses gets a non-zero `result`.
const int kRefusedResult = EIO;
const unsigned kCheckCondition = 0x01;
const unsigned kDriverSense = 0x08;

// Sense keys and additional sense codes of the failures the device reports.
struct Sense {
    BYTE key, asc, ascq;
};
const Sense kInvalidOpcode{0x05, 0x20, 0x00};    // ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE
const Sense kInvalidField{0x05, 0x24, 0x00};     // ILLEGAL REQUEST, INVALID FIELD IN CDB
const Sense kLbaOutOfRange{0x05, 0x21, 0x00};    // ILLEGAL REQUEST, LOGICAL BLOCK ADDRESS OUT OF RANGE
const Sense kUnrecoveredRead{0x03, 0x11, 0x00};  // MEDIUM ERROR, UNRECOVERED READ ERROR

// The identity of export k: one emulated adapter, one target per disk.
const BYTE kEmuHost = 6;
const DWORD kEmuAdapterId = 0x54565845;

// How long a fresh connection may stay silent before its first frame.
const int kFirstFrameMs = 10000;

// Copied because the bytes may not be aligned for an int. The header fields are in host byte
// order, unlike the big-endian numbers in the CDB.
int readInt(const BYTE* p)
{
    int v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Accepts plain decimal digits up to `max` and leaves *value alone on failure. The first character
// is checked because strtoull would also take blanks and signs, and would turn "-1" into a huge
// number.
bool parseNumber(const char* text, unsigned long long max, unsigned long long* value)
{
    if (text == nullptr || *text < '0' || *text > '9') return false;
    // strtoull reports overflow through errno and does not clear it on success.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > max) return false;
    *value = v;
    return true;
}

// The reply header as the host's driver returns it: pack_len and reply_len
// both carry the request's reply_len, pack_id is echoed.
sg_header replyHeader(const DigestRequest& req)
{
    // All zero means success: the status fields stay that way unless refuse() or fail() sets them.
    sg_header h;
    std::memset(&h, 0, sizeof h);
    h.pack_len = req.replyLen;
    h.reply_len = req.replyLen;
    h.pack_id = req.packId;
    return h;
}

// A request the host's driver refuses: no command reaches the device.
void refuse(sg_header* h) { h->result = kRefusedResult; }

// CHECK CONDITION with `sense`.
void fail(sg_header* h, const Sense& sense)
{
    h->target_status = kCheckCondition;
    h->driver_status = kDriverSense;
    // Fixed-format sense data, cut to the header's 16 bytes.
    h->sense_buffer[0] = 0x70;
    h->sense_buffer[2] = sense.key;
    // The additional sense length: 8 bytes follow the first 8, which fills the 16-byte buffer.
    h->sense_buffer[7] = 8;
    h->sense_buffer[12] = sense.asc;
    h->sense_buffer[13] = sense.ascq;
}

bool failed(const sg_header& h) { return h.result != 0 || h.target_status != 0; }

// Reads `len` bytes at `offset` with positioned reads: the bytes read, fewer
// at the end of the disk or on an error.
QWORD preadAll(int fd, BYTE* data, QWORD len, QWORD offset)
{
    // pread leaves the descriptor's file position alone, so connections to the same disk can read
    // through one descriptor at the same time.
    QWORD got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd, data + got, len - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<QWORD>(n);
    }
    return got;
}

}  // namespace

// With avail 10000, blockBytes 4096 and 4 blocks, the lengths are 4096, 4096, 1808 and 0. `out`
// needs room for one digest per block, the empty ones included.
void digestBlocks(const BYTE* data, QWORD avail, QWORD blockBytes, DWORD blocks, BYTE* out)
{
    // All of them at once, in vector lanes: a block that crosses the end of
    // the disk is a shorter one, a block past it an empty one.
    std::vector<const BYTE*> at(blocks);
    std::vector<size_t> len(blocks);
    for (DWORD i = 0; i < blocks; ++i) {
        const QWORD off = i * blockBytes;
        len[i] = off < avail ? std::min(blockBytes, avail - off) : 0;
        // An empty block points at the start of the data, so no pointer beyond the buffer is
        // formed.
        at[i] = data + (len[i] > 0 ? off : 0);
    }
    md5Blocks(at.data(), len.data(), blocks, out);
}

// The checks run in order and the first one that fails sets the fault. startSector and
// sectorsPerBlock are filled only when all have passed.
DigestRequest parseDigestRequest(const BYTE* data, size_t len)
{
    DigestRequest r;
    r.fault = RequestFault::None;
    r.form = Form::ReadAhead;
    r.startSector = 0;
    r.sectorsPerBlock = 0;
    r.blocks = 0;
    r.packId = 0;
    r.replyLen = 0;
    // Taken before any check so that the reply to a faulty request can still echo them. A request
    // shorter than the header leaves both 0.
    if (len >= kHeaderLength) {
        r.replyLen = readInt(data + 4);
        r.packId = readInt(data + 8);
    }
    if (len != kRequestLength) {
        r.fault = RequestFault::Length;
        return r;
    }
    if (readInt(data) != static_cast<int>(kRequestLength)) {
        r.fault = RequestFault::PackLen;
        return r;
    }
    const BYTE* cdb = data + kHeaderLength;
    if (cdb[0] != kReadBufferOpcode) {
        r.fault = RequestFault::Opcode;
        return r;
    }
    if (cdb[1] != kVendorMode) {
        r.fault = RequestFault::Mode;
        return r;
    }
    if (cdb[6] == kReadAheadForm) {
        r.form = Form::ReadAhead;
        r.blocks = kReadAheadBlocks;
    } else if (cdb[6] == kSingleForm) {
        r.form = Form::Single;
        r.blocks = 1;
    } else {
        r.fault = RequestFault::FormByte;
        return r;
    }
    // The reply length must fit the form exactly; a larger buffer is refused too.
    size_t wanted = r.form == Form::ReadAhead ? kReadAheadReplyLength : kSingleReplyLength;
    if (r.replyLen != static_cast<int>(wanted)) {
        r.fault = RequestFault::ReplyLen;
        return r;
    }
    // A big-endian count of sectors for the whole window: bytes 0x04 0x00 mean 1024. In the
    // read-ahead form it is shared evenly by kReadAheadBlocks blocks, so it must divide without
    // remainder. Zero would make every block empty.
    DWORD length = static_cast<DWORD>(cdb[7]) << 8 | cdb[8];
    if (length == 0 || (r.form == Form::ReadAhead && length % kReadAheadBlocks != 0)) {
        r.fault = RequestFault::Window;
        return r;
    }
    if (cdb[9] != 0x00) {
        r.fault = RequestFault::Control;
        return r;
    }
    r.sectorsPerBlock = r.form == Form::ReadAhead ? length / kReadAheadBlocks : length;
    // Each byte is widened before the shift: as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    r.startSector = static_cast<DWORD>(cdb[2]) << 24 | static_cast<DWORD>(cdb[3]) << 16 |
                    static_cast<DWORD>(cdb[4]) << 8 | cdb[5];
    return r;
}

// The limits in this text are also coded in parseOptions(), so a change to one needs the other.
std::string usage()
{
    return "Usage: tvxStorageEmu --export PATH [--export PATH ...] [options]\n"
           "\n"
           "Emulates a storage server that exports each PATH (an image file or a block\n"
           "device) as one SCSI disk, reachable through the emulated SCSI generic nodes\n"
           "\"/dev/sgN\" of tvxSyncSvcEmu and the tests. Listens on\n"
           "/tmp/tvxStorageEmu.sock, prints \"tvxStorageEmu: ready\" when it answers, and\n"
           "runs until killed (SIGTERM or SIGINT remove the socket; SIGUSR1 ends a stall;\n"
           "SIGUSR2 prints the commands answered and the bytes of their replies so far:\n"
           "\"tvxStorageEmu: commands=N reply-bytes=M\").\n"
           "\n"
           "Options:\n"
           "  --export PATH        export PATH as the next disk (repeatable, at least one)\n"
           "  --first-node N       node number of the first disk (default 2; the last disk's\n"
           "                       node must stay at or below 31)\n"
           "  --sg-timeout-ms N    command time-out advertised to each node (default 60000)\n"
           "\n"
           "Misbehaviour (commands are numbered from 1 across all nodes):\n"
           "  --fail-every N       commands N, 2N, ... fail (CHECK CONDITION, MEDIUM ERROR)\n"
           "  --short-every N      replies N, 2N, ... transfer only half of their digests\n"
           "  --delay-ms D         every reply waits D ms\n"
           "  --lie-sector S       every digest of a block that starts at sector S is wrong\n"
           "                       (repeatable)\n"
           "  --stall-after N      commands after the Nth are read but get no reply until\n"
           "                       SIGUSR1; then the held replies go out, late, in order\n"
           "  --help               print this text and exit\n"
           "\n"
           "Exit status: 0 after --help or SIGTERM; 1 when a PATH cannot be exported or\n"
           "another emulator already answers on the socket; 2 for a wrong command line.\n";
}

// Returns false with *error set at the first problem, when *options may be partly filled. Help is
// accepted without any export, but a bad option found during the scan still fails.
bool parseOptions(int argc, char** argv, Options* options, std::string* error)
{
    // Starting at 256 keeps these values apart from the character codes getopt_long returns
    // itself, such as '?' for an unknown option.
    enum { kExport = 256, kFirstNode, kTimeout, kFailEvery, kShortEvery, kDelay, kLie, kStall, kHelp };
    static const option longOptions[] = {
        {"export", required_argument, nullptr, kExport},
        {"first-node", required_argument, nullptr, kFirstNode},
        {"sg-timeout-ms", required_argument, nullptr, kTimeout},
        {"fail-every", required_argument, nullptr, kFailEvery},
        {"short-every", required_argument, nullptr, kShortEvery},
        {"delay-ms", required_argument, nullptr, kDelay},
        {"lie-sector", required_argument, nullptr, kLie},
        {"stall-after", required_argument, nullptr, kStall},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    *options = Options();
    // Zero makes glibc start a fresh scan, so this function can be called more than once in a
    // process. With opterr at 0 getopt prints nothing, and the caller gets the message in *error.
    optind = 0;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        unsigned long long v = 0;
        const char* name = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        // Checks that the option's value lies in [lo, hi], both included, and leaves it in `v`.
        // The upper bounds below fit the types that `v` is then cast to.
        auto number = [&](unsigned long long lo, unsigned long long hi) {
            if (parseNumber(optarg, hi, &v) && v >= lo) return true;
            *error = std::string("invalid value for ") + name + ": '" + (optarg ? optarg : "") + "'";
            return false;
        };
        switch (c) {
        case kExport: options->exports.push_back(optarg); break;
        case kFirstNode:
            if (!number(0, sgemu::kMaxNode)) return false;
            options->firstNode = static_cast<unsigned>(v);
            break;
        case kTimeout:
            if (!number(1, 0x7FFFFFFF)) return false;
            options->sgTimeoutMs = static_cast<unsigned>(v);
            break;
        case kFailEvery:
            if (!number(1, 0xFFFFFFFF)) return false;
            options->failEvery = static_cast<unsigned>(v);
            break;
        case kShortEvery:
            if (!number(1, 0xFFFFFFFF)) return false;
            options->shortEvery = static_cast<unsigned>(v);
            break;
        case kDelay:
            if (!number(0, 3600000)) return false;
            options->delayMs = static_cast<unsigned>(v);
            break;
        case kLie:
            if (!number(0, 0xFFFFFFFFULL)) return false;
            options->lieSectors.insert(v);
            break;
        case kStall:
            // Zero is a real setting that holds back the first command already. Negative values
            // mean no stall, hence the limit at the largest signed number.
            if (!number(0, 0x7FFFFFFFFFFFFFFFULL)) return false;
            options->stallAfter = static_cast<long long>(v);
            break;
        case kHelp: options->help = true; break;
        default:
            *error = std::string("unknown option or missing value: '") + name + "'";
            return false;
        }
    }
    if (optind < argc) {
        *error = std::string("unexpected argument: '") + argv[optind] + "'";
        return false;
    }
    if (options->help) return true;
    if (options->exports.empty()) {
        *error = "at least one --export PATH is needed";
        return false;
    }
    // With first node 2, 30 exports end at node 31 and a 31st is refused. The check for an empty
    // list has to come first, or the subtraction could wrap.
    if (options->firstNode + options->exports.size() - 1 > static_cast<unsigned>(sgemu::kMaxNode)) {
        *error = "too many exports: the last node would lie above /dev/sg31";
        return false;
    }
    return true;
}

StorageServer::StorageServer(const Options& options)
    : options_(options), commands_(0), replyBytes_(0), resumed_(false)
{
}

// Also closes what open() had collected before it failed on a later path. No connection may still
// be using the descriptors.
StorageServer::~StorageServer()
{
    for (const Export& e : exports_) ::close(e.fd);
}

// Stops at the first path that cannot be exported. Exports are appended, so a second call would
// list the disks twice.
bool StorageServer::open(std::string* error)
{
    for (size_t k = 0; k < options_.exports.size(); ++k) {
        const std::string& path = options_.exports[k];
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *error = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
            ::close(fd);
            *error = "cannot export " + path + ": neither a regular file nor a block device";
            return false;
        }
        Export e;
        e.path = path;
        e.fd = fd;
        e.blockDevice = S_ISBLK(st.st_mode);
        // identify() knows a block device by its device number, and a regular file by file system
        // and inode, so another path to the same disk still matches.
        e.rdev = st.st_rdev;
        e.dev = st.st_dev;
        e.ino = st.st_ino;
        // Nodes and targets follow the order of the exports: with first node 2, the third export
        // gets node 4 and target 2.
        e.node = options_.firstNode + static_cast<unsigned>(k);
        e.idlun.target = static_cast<BYTE>(k);
        e.idlun.lun = 0;
        e.idlun.channel = 0;
        e.idlun.host = kEmuHost;
        e.idlun.id = kEmuAdapterId;
        exports_.push_back(e);
    }
    return true;
}

// The pointer refers into exports_, so it is valid only as long as that vector does not change.
const Export* StorageServer::findNode(unsigned n) const
{
    for (const Export& e : exports_) {
        if (e.node == n) return &e;
    }
    return nullptr;
}

// When one disk was exported twice, the first entry is returned.
const Export* StorageServer::identify(DWORD kind, QWORD rdev, QWORD dev, QWORD ino) const
{
    for (const Export& e : exports_) {
        if (kind == sgemu::kBlockDevice && e.blockDevice && e.rdev == rdev) return &e;
        if (kind == sgemu::kRegularFile && !e.blockDevice && e.dev == dev && e.ino == ino) return &e;
    }
    return nullptr;
}

// Builds the complete reply: the header alone after a failure, otherwise the header and one digest
// per block. The number is taken before parsing, so malformed requests count too and shift which
// later commands --fail-every hits. The scratch buffer belongs to the session, so it needs no
// lock.
std::vector<BYTE> StorageServer::execute(const Export& disk, const BYTE* request, size_t len, Session* session,
                                         QWORD* number)
{
    *number = ++commands_;
    DigestRequest req = parseDigestRequest(request, len);
    sg_header h = replyHeader(req);

    // A failed command sends the header alone: the device transfers no data.
    std::vector<BYTE> reply(kHeaderLength, 0);
    if (req.fault != RequestFault::None) {
        // A wrong length in the header or the packet is refused by the host's driver, without
        // sense data. Errors in the CDB are answered by the device: a wrong opcode has its own
        // sense code, and the other faults share INVALID FIELD.
        switch (req.fault) {
        case RequestFault::Length:
        case RequestFault::PackLen:
        case RequestFault::ReplyLen: refuse(&h); break;
        case RequestFault::Opcode: fail(&h, kInvalidOpcode); break;
        default: fail(&h, kInvalidField); break;
        }
        std::memcpy(reply.data(), &h, sizeof h);
        return reply;
    }

    const size_t dataLen = req.blocks * kDigestLength;
    reply.resize(kHeaderLength + dataLen, 0);
    BYTE* digests = reply.data() + kHeaderLength;

    // Zero turns this off and must be tested before the modulo, which would divide by it. With 3,
    // commands 3, 6 and 9 fail.
    if (options_.failEvery != 0 && *number % options_.failEvery == 0) {
        fail(&h, kUnrecoveredRead);
    } else {
        // The disk's current size and bytes, read afresh for every command.
        off_t size = ::lseek(disk.fd, 0, SEEK_END);
        // Widened before multiplying so that byte offsets past 4 GiB cannot wrap.
        const QWORD first = static_cast<QWORD>(req.startSector) * kSectorSize;
        const QWORD blockBytes = static_cast<QWORD>(req.sectorsPerBlock) * kSectorSize;
        // Tested before the cast below, which would turn -1 into a huge disk size.
        if (size < 0) {
            fail(&h, kUnrecoveredRead);
        } else if (first >= static_cast<QWORD>(size)) {
            fail(&h, kLbaOutOfRange);
        } else {
            const QWORD window = blockBytes * req.blocks;
            // `first` lies inside the disk here, so at least one byte is left. A window that runs
            // past the end is cut, and digestBlocks() shortens its blocks to match.
            const QWORD avail = std::min(window, static_cast<QWORD>(size) - first);
            // One read of the part of the window that lies on the disk.
            std::vector<BYTE>* scratch = &session->scratch;
            // Grows only, so a reused session keeps room for its largest window so far.
            if (scratch->size() < avail) scratch->resize(avail);
            // Fewer bytes than the size promised, as when the disk shrank in between, count as a
            // read error, not as a shorter disk.
            if (preadAll(disk.fd, scratch->data(), avail, first) < avail) {
                fail(&h, kUnrecoveredRead);
            } else {
                digestBlocks(scratch->data(), avail, blockBytes, req.blocks, digests);
                for (DWORD i = 0; i < req.blocks; ++i) {
                    // Only an exact block start matches: from sector 1000 with 8 sectors per
                    // block, block 2 starts at 1016, and a lie set for 1017 has no effect.
                    QWORD blockStart = req.startSector + static_cast<QWORD>(i) * req.sectorsPerBlock;
                    if (options_.lieSectors.count(blockStart) != 0) {
                        BYTE* out = digests + i * kDigestLength;
                        // Inverting every bit makes each byte of the digest differ from the true
                        // one.
                        for (size_t b = 0; b < kDigestLength; ++b) out[b] = static_cast<BYTE>(~out[b]);
                    }
                }
            }
        }
    }
    // Copied last because the steps above may have changed the status. A failure drops the digest
    // area, so shortening applies to successful replies only, whose header still names the full
    // reply length.
    std::memcpy(reply.data(), &h, sizeof h);
    if (failed(h)) reply.resize(kHeaderLength);
    else if (options_.shortEvery != 0 && *number % options_.shortEvery == 0) reply.resize(kHeaderLength + dataLen / 2);
    return reply;
}

// Waits in the connection's own thread, after the command has run, so the digests show the disk as
// it was before the wait.
void StorageServer::holdReply(QWORD number)
{
    if (options_.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options_.delayMs));
    // With 1, command 1 is answered and command 2 is the first to wait.
    if (options_.stallAfter >= 0 && number > static_cast<QWORD>(options_.stallAfter)) {
        std::unique_lock<std::mutex> lock(stallMutex_);
        // The condition covers spurious wake-ups as well as a resume() that came before this wait.
        stallCond_.wait(lock, [this] { return resumed_; });
    }
}

// Ends the stall for good, since resumed_ is not set back here. The flag changes under the mutex,
// so a thread about to sleep cannot miss it. Locking is not allowed inside a signal handler, so
// call this from ordinary thread code.
void StorageServer::resume()
{
    {
        std::lock_guard<std::mutex> lock(stallMutex_);
        resumed_ = true;
    }
    stallCond_.notify_all();
}

// Returns only when accept fails for a lasting reason. The connection threads are detached and use
// this object, so it has to outlive them.
void StorageServer::serve(int listenFd)
{
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
                errno == ENOBUFS || errno == ENOMEM) {
                // A shortage of descriptors or memory does not pass at once; without the pause
                // this loop would spin.
                if (errno != EINTR && errno != ECONNABORTED)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            return;
        }
        // Connections are independent: each has its own thread, which owns
        // the descriptor and closes it.
        std::thread([this, fd] { serveConnection(fd); }).detach();
    }
}

void StorageServer::serveConnection(int fd)
{
    pollfd p{fd, POLLIN, 0};
    sgemu::EmuFrame frame;
    BYTE payload[sizeof(sgemu::EmuIdentify)];
    ssize_t len = -1;
    bool eof = false;
    // After a time-out `len` stays -1, neither branch below matches, and the connection is closed
    // without an answer.
    if (::poll(&p, 1, kFirstFrameMs) > 0) len = sgemu::recvFrame(fd, &frame, payload, sizeof payload, 0, &eof);

    // The length is compared as well as the type, so the copy below reads only bytes that were
    // received.
    if (len == static_cast<ssize_t>(sizeof(sgemu::EmuOpenNode)) && frame.type == sgemu::kOpenNode) {
        sgemu::EmuOpenNode ask;
        std::memcpy(&ask, payload, sizeof ask);
        const Export* disk = findNode(ask.node);
        if (disk == nullptr) {
            sgemu::sendFrame(fd, sgemu::kNoNode, 0, nullptr, 0);
        } else {
            sgemu::EmuNodeOpened opened{disk->idlun, options_.sgTimeoutMs};
            // Commands are served only after the client has been sent the node's identity and
            // time-out.
            if (sgemu::sendFrame(fd, sgemu::kNodeOpened, 0, &opened, sizeof opened)) serveNode(fd, *disk);
        }
    } else if (len == static_cast<ssize_t>(sizeof(sgemu::EmuIdentify)) && frame.type == sgemu::kIdentify) {
        sgemu::EmuIdentify ask;
        std::memcpy(&ask, payload, sizeof ask);
        const Export* disk = identify(ask.kind, ask.rdev, ask.dev, ask.ino);
        if (disk == nullptr) sgemu::sendFrame(fd, sgemu::kNotExported, 0, nullptr, 0);
        else sgemu::sendFrame(fd, sgemu::kIdentity, 0, &disk->idlun, sizeof disk->idlun);
    }
    ::close(fd);
}

// Handles one command at a time, so replies on a connection leave in the order of its commands,
// each with the sequence number of its request.
void StorageServer::serveNode(int fd, const Export& disk)
{
    std::unique_ptr<Session> session = takeSession();
    for (;;) {
        sgemu::EmuFrame frame;
        bool eof;
        ssize_t len = sgemu::recvFrame(fd, &frame, session->request.data(), session->request.size(), 0, &eof);
        // A receive error, the end of the connection and any other frame type all end the node.
        if (len < 0 || eof || frame.type != sgemu::kCommand) break;
        QWORD number;
        std::vector<BYTE> reply =
            execute(disk, session->request.data(), static_cast<size_t>(len), session.get(), &number);
        holdReply(number);
        if (!sgemu::sendFrame(fd, sgemu::kReply, frame.seq, reply.data(), reply.size())) break;
        // Counted after a successful send, header included, so replies that could not be sent are
        // left out.
        replyBytes_ += reply.size();
    }
    giveSession(std::move(session));
}

// A job's node connection lives as long as the job; the buffers of a session
// (tens of MiB with large blocks) are kept for the next one rather than
// faulted in afresh for every job.
std::unique_ptr<StorageServer::Session> StorageServer::takeSession()
{
    {
        std::lock_guard<std::mutex> lock(sessionsMutex_);
        if (!idleSessions_.empty()) {
            // The session returned last is taken first. The pop removes the empty pointer that the
            // move leaves behind.
            std::unique_ptr<Session> s = std::move(idleSessions_.back());
            idleSessions_.pop_back();
            return s;
        }
    }
    // Allocated outside the lock so that other connections need not wait for it. The request
    // buffer gets its full size now, while execute() enlarges the scratch buffer as needed.
    std::unique_ptr<Session> s(new Session());
    s->request.resize(sgemu::kMaxPayload);
    return s;
}

void StorageServer::giveSession(std::unique_ptr<Session> session)
{
    // A session beyond kIdleSessions is freed when the parameter goes out of scope. Old bytes stay
    // in the buffers, which does no harm because execute() uses only the part just received or
    // read.
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    if (idleSessions_.size() < kIdleSessions) idleSessions_.push_back(std::move(session));
}

}  // namespace storageemu
