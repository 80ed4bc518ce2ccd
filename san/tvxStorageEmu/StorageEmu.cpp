#include "StorageEmu.h"

#include <fcntl.h>
#include <poll.h>
#include <scsi/sg.h>
#include <sys/socket.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "SgEmuProtocol.h"

namespace storageemu {

namespace {

// How a failed command is reported (sg_header fields). The device answers
// CHECK CONDITION: target_status holds the SCSI status shifted right by one
// (0x02 -> 0x01), DRIVER_SENSE says the sense buffer is filled, and `result`
// stays 0, since the kernel derives it from the host status alone. Only a
// request the host's driver itself refuses gets a non-zero `result`.
const int kRefusedResult = EIO;
const unsigned kCheckCondition = 0x01;
const unsigned kDriverSense = 0x08;

// The identity of export k: one emulated adapter, one target per disk.
const BYTE kEmuHost = 6;
const DWORD kEmuAdapterId = 0x54565845;

// How long a fresh connection may stay silent before its first frame.
const int kFirstFrameMs = 10000;

// The reply header as the host's driver returns it: pack_len and reply_len
// both carry the request's reply_len, pack_id is echoed.
sg_header replyHeader(const DigestRequest& req)
{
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
    fixedSense(sense, h->sense_buffer, sizeof h->sense_buffer);
}

bool failed(const sg_header& h) { return h.result != 0 || h.target_status != 0; }

// Reads `len` bytes at `offset` with positioned reads: the bytes read, fewer
// at the end of the disk or on an error.
QWORD preadAll(int fd, BYTE* data, QWORD len, QWORD offset)
{
    QWORD got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd, data + got, len - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<QWORD>(n);
    }
    return got;
}

// An exported disk as the digest server reads it: its size and bytes as they
// are when the command runs.
class ExportMedium : public DigestMedium {
public:
    // `release`: where the windows done are released; nullptr for a disk
    // whose pages stay in memory anyway.
    ExportMedium(int fd, WindowPrefetch* release) : fd_(fd), release_(release) {}
    bool size(QWORD* bytes) override
    {
        off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end < 0) return false;
        *bytes = static_cast<QWORD>(end);
        return true;
    }
    // Positioned reads: the parts of a window are read at once.
    QWORD read(BYTE* data, QWORD len, QWORD offset) override { return preadAll(fd_, data, len, offset); }
    // A storage server reads the disk it exports on a host of its own: the
    // pages read for a digest are released as soon as it is done (on the
    // read-ahead's thread, off the reply's path), so that the emulator
    // leaves this host's page cache to the host (and to the job, whose
    // disks it would otherwise seem to cache). The system releases only the
    // folios (aligned groups of pages) that lie wholly inside the range it
    // is given: the range reaches back kFolioSlack before the window, so
    // that the folio that crossed the end of the previous window goes too.
    void windowDone(QWORD offset, QWORD len) override
    {
        const QWORD kFolioSlack = 8 << 20;
        QWORD from = offset > kFolioSlack ? offset - kFolioSlack : 0;
        if (release_ != nullptr) release_->ask(fd_, from, offset + len - from, WindowPrefetch::Advice::Release);
    }

private:
    int fd_;
    WindowPrefetch* release_;
};

}  // namespace

StorageServer::StorageServer(const Options& options)
    : options_(options), pool_(options.digestThreads), commands_(0), replyBytes_(0), resumed_(false)
{
}

StorageServer::~StorageServer()
{
    prefetch_.drain();
    for (const Export& e : exports_) {
        ::close(e.fd);
        ::close(e.aheadFd);
    }
}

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
        // A descriptor of its own for the read-ahead: the system keeps the
        // state of its read-ahead per open file, and the read-ahead reads
        // one stream in order on it.
        int aheadFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (aheadFd < 0) {
            ::close(fd);
            *error = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        Export e;
        e.path = path;
        e.fd = fd;
        e.aheadFd = aheadFd;
        e.blockDevice = S_ISBLK(st.st_mode);
        // A file system made of its pages has them all in memory, and a
        // release there only moves them between the page cache's lists.
        struct statfs fs;
        e.inMemory = !e.blockDevice && ::fstatfs(fd, &fs) == 0 &&
                     (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
        e.rdev = st.st_rdev;
        e.dev = st.st_dev;
        e.ino = st.st_ino;
        e.node = options_.firstNode + static_cast<unsigned>(k);
        // --one-address: the exports are paths to one disk, each behind a
        // node of its own, as two nodes that report one SCSI address.
        e.idlun.target = options_.oneAddress ? 0 : static_cast<BYTE>(k);
        e.idlun.lun = 0;
        e.idlun.channel = 0;
        e.idlun.host = kEmuHost;
        e.idlun.id = kEmuAdapterId;
        exports_.push_back(e);
    }
    return true;
}

const Export* StorageServer::findNode(unsigned n) const
{
    for (const Export& e : exports_) {
        if (e.node == n) return &e;
    }
    return nullptr;
}

const Export* StorageServer::identify(DWORD kind, QWORD rdev, QWORD dev, QWORD ino) const
{
    for (const Export& e : exports_) {
        if (kind == sgemu::kBlockDevice && e.blockDevice && e.rdev == rdev) return &e;
        if (kind == sgemu::kRegularFile && !e.blockDevice && e.dev == dev && e.ino == ino) return &e;
    }
    return nullptr;
}

std::vector<BYTE> StorageServer::execute(const Export& disk, const BYTE* request, size_t len, Session* session,
                                         QWORD* number)
{
    *number = ++commands_;
    DigestRequest req = parseDigestRequest(request, len);
    sg_header h = replyHeader(req);

    // A failed command sends the header alone: the device transfers no data.
    std::vector<BYTE> reply(kHeaderLength, 0);
    if (req.fault != RequestFault::None) {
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

    if (options_.failEvery != 0 && *number % options_.failEvery == 0) {
        fail(&h, kUnrecoveredRead);
    } else {
        DigestCdb cdb;
        cdb.fault = CdbFault::None;
        cdb.form = req.form;
        cdb.blocks = req.blocks;
        cdb.startSector = req.startSector;
        cdb.sectorsPerBlock = req.sectorsPerBlock;
        if (req.form == Form::ReadAhead && !disk.inMemory) {
            const QWORD windowBytes = static_cast<QWORD>(req.blocks) * req.sectorsPerBlock * kSectorSize;
            readAhead(disk, static_cast<QWORD>(req.startSector) * kSectorSize, windowBytes, session);
        }
        ExportMedium medium(disk.fd, disk.inMemory ? nullptr : &prefetch_);
        DigestOutcome outcome = digestWindow(cdb, medium, &session->scratch, digests, &pool_);
        if (outcome.status != kStatusGood) {
            fail(&h, outcome.sense);
        } else {
            for (DWORD i = 0; i < req.blocks; ++i) {
                QWORD blockStart = req.startSector + static_cast<QWORD>(i) * req.sectorsPerBlock;
                if (options_.lieSectors.count(blockStart) != 0) {
                    BYTE* out = digests + i * kDigestLength;
                    for (size_t b = 0; b < kDigestLength; ++b) out[b] = static_cast<BYTE>(~out[b]);
                }
            }
        }
    }
    std::memcpy(reply.data(), &h, sizeof h);
    if (failed(h)) reply.resize(kHeaderLength);
    else if (options_.shortEvery != 0 && *number % options_.shortEvery == 0) reply.resize(kHeaderLength + dataLen / 2);
    return reply;
}

// The interleavings, and why none answers a wrong window: the read-ahead
// only fills the page cache, and every window is read with pread by its own
// command all the same, so
//  - a write to the exported disk between two windows, or while the next
//    window is being read ahead, is in the page cache (or has dropped the
//    cached range: O_DIRECT) before the command that reads it: its digest is
//    of the written bytes;
//  - a window that skips ahead or goes back is read from the disk as it is;
//    what was read ahead in vain is released, behind the read that brought
//    it in (the calls are made in order), and so is what the system read
//    ahead of its own past it (kReadAheadReach);
//  - a connection that ends releases what it read ahead the same way.
// A window at the end of the disk reads ahead nothing past it (sendfile ends
// there). A file behind a loop device that is exported is not the exported
// disk: a write to it bypasses the device's page cache, with or without the
// read-ahead.
void StorageServer::readAhead(const Export& disk, QWORD offset, QWORD len, Session* session)
{
    const bool expected = session->aheadEnd > session->aheadOffset && session->aheadFd == disk.aheadFd &&
                          session->aheadOffset == offset;
    if (!expected) forgetReadAhead(session);
    const QWORD from = expected ? session->aheadEnd : offset + len;
    const QWORD to = offset + len * (1 + kAheadWindows);
    session->aheadFd = disk.aheadFd;
    session->aheadOffset = offset + len;
    session->aheadEnd = to;
    if (from < to) prefetch_.ask(disk.aheadFd, from, to - from, WindowPrefetch::Advice::Read);
}

void StorageServer::forgetReadAhead(Session* session)
{
    if (session->aheadEnd > session->aheadOffset)
        prefetch_.ask(session->aheadFd, session->aheadOffset,
                      session->aheadEnd - session->aheadOffset + kReadAheadReach, WindowPrefetch::Advice::Release);
    session->aheadOffset = session->aheadEnd = 0;
}

void StorageServer::holdReply(QWORD number)
{
    if (options_.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options_.delayMs));
    if (options_.stallAfter >= 0 && number > static_cast<QWORD>(options_.stallAfter)) {
        MutexLock lock(&stallMutex_);
        while (!resumed_) stallCond_.wait(stallMutex_);
    }
}

void StorageServer::resume()
{
    {
        MutexLock lock(&stallMutex_);
        resumed_ = true;
    }
    stallCond_.notify_all();
}

void StorageServer::serve(int listenFd)
{
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
                errno == ENOBUFS || errno == ENOMEM) {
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
    if (::poll(&p, 1, kFirstFrameMs) > 0) len = sgemu::recvFrame(fd, &frame, payload, sizeof payload, 0, &eof);

    if (len == static_cast<ssize_t>(sizeof(sgemu::EmuOpenNode)) && frame.type == sgemu::kOpenNode) {
        sgemu::EmuOpenNode ask;
        std::memcpy(&ask, payload, sizeof ask);
        const Export* disk = findNode(ask.node);
        if (disk == nullptr) {
            sgemu::sendFrame(fd, sgemu::kNoNode, 0, nullptr, 0);
        } else {
            sgemu::EmuNodeOpened opened{disk->idlun, options_.sgTimeoutMs};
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

void StorageServer::serveNode(int fd, const Export& disk)
{
    std::unique_ptr<Session> session = takeSession();
    for (;;) {
        sgemu::EmuFrame frame;
        bool eof;
        ssize_t len = sgemu::recvFrame(fd, &frame, session->request.data(), session->request.size(), 0, &eof);
        if (len < 0 || eof || frame.type != sgemu::kCommand) break;
        QWORD number;
        std::vector<BYTE> reply =
            execute(disk, session->request.data(), static_cast<size_t>(len), session.get(), &number);
        holdReply(number);
        if (!sgemu::sendFrame(fd, sgemu::kReply, frame.seq, reply.data(), reply.size())) break;
        replyBytes_ += reply.size();
    }
    forgetReadAhead(session.get());
    giveSession(std::move(session));
}

// A job's node connection lives as long as the job; the buffers of a session
// (tens of MiB with large blocks) are kept for the next one rather than
// faulted in afresh for every job.
std::unique_ptr<StorageServer::Session> StorageServer::takeSession()
{
    {
        MutexLock lock(&sessionsMutex_);
        if (!idleSessions_.empty()) {
            std::unique_ptr<Session> s = std::move(idleSessions_.back());
            idleSessions_.pop_back();
            return s;
        }
    }
    std::unique_ptr<Session> s(new Session());
    s->request.resize(sgemu::kMaxPayload);
    return s;
}

void StorageServer::giveSession(std::unique_ptr<Session> session)
{
    MutexLock lock(&sessionsMutex_);
    if (idleSessions_.size() < kIdleSessions) idleSessions_.push_back(std::move(session));
}

}  // namespace storageemu
