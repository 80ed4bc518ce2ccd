// The remote digest query against a recording SCSI generic layer: the exact
// request bytes, the reply checks, the read-ahead cache and the node scan.
// Everything the query asks of the system goes through the one seam, so a
// small layer that records what was written and answers chosen bytes shows
// every decision of the query without a device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DigestQuery.h"
#include "SgDriver.h"
#include "support/SgDriverScope.h"

using tvxtest::SgDriverScope;

namespace {

// The digest the recording layer answers for the block of `count` sectors at
// `sector`: distinct for every block, so a digest served for the wrong block
// or from the wrong window shows.
std::vector<BYTE> fakeDigest(DWORD sector, WORD count)
{
    std::vector<BYTE> d(16);
    for (int i = 0; i < 16; ++i) d[i] = static_cast<BYTE>((sector >> (8 * (i % 4))) + count * 7 + i * 31);
    return d;
}

ScsiIdLun idlun(BYTE target, BYTE host)
{
    ScsiIdLun id;
    id.target = target;
    id.lun = 0;
    id.channel = 0;
    id.host = host;
    id.id = 0x1000u + host;
    return id;
}

// What the recording layer's read reports for a command: all zero is a
// command that succeeded and sent every byte.
struct ReplyStatus {
    unsigned char status = 0;
    unsigned short host = 0;
    unsigned short driver = 0;
    std::vector<BYTE> sense;  // written to sbp when not empty
    int resid = 0;
};

// A host with one block device and a table of SCSI generic nodes. Descriptors
// are counted so that a leak shows; commands are recorded (the version-3
// header and the command block it points to, copied when written, as the
// driver copies them) and answered with fakeDigest for the window they ask
// for, unless a test chooses other results. The data area of every reply is
// filled with those digests even when the reply's status says the command
// failed: a failed command's data area holds whatever the descriptor's
// buffer held, and only the status may decide.
class RecordingSg : public SgDriver {
public:
    struct Node {
        ScsiIdLun id;
        bool idlunFails = false;
        bool opens = true;
    };
    struct Sent {
        sg_io_hdr hdr;
        std::vector<BYTE> cdb;
    };

    std::string sddev = "/dev/sdq";
    bool sddevOpens = true;
    bool sddevIdlunFails = false;
    ScsiIdLun sddevId = idlun(1, 4);
    DeviceFacts sddevFacts = blockDevice();
    // What a failing request leaves in the caller's bytes: a layer that
    // fails may still have written them, and they must never count.
    ScsiIdLun bytesLeftByFailure = idlun(1, 4);
    std::map<int, Node> nodes;  // N of "/dev/sgN"

    std::vector<std::pair<std::string, int>> opens;  // path and flags, in order
    std::map<int, std::string> openFds;              // descriptor -> path
    std::set<int> madeBlocking;
    int closes = 0;

    std::vector<Sent> written;
    std::vector<size_t> readCounts;
    std::optional<ssize_t> writeReturns;  // instead of count
    std::optional<ssize_t> readReturns;   // instead of count
    int writeErrno = EIO;
    ReplyStatus reply;

    static DeviceFacts blockDevice()
    {
        DeviceFacts f;
        f.blockDevice = true;
        f.logicalBlockSize = 512;
        return f;
    }

    int open(const char* path, int flags) override
    {
        opens.emplace_back(path, flags);
        bool exists = false;
        if (sddev == path) exists = sddevOpens;
        for (const auto& n : nodes)
            if (nodePath(n.first) == path) exists = n.second.opens;
        if (!exists) {
            errno = ENOENT;
            return -1;
        }
        int fd = nextFd++;
        openFds[fd] = path;
        return fd;
    }

    int getIdLun(int fd, ScsiIdLun* id) override
    {
        auto it = openFds.find(fd);
        if (it == openFds.end()) {
            errno = EBADF;
            return -1;
        }
        bool fails = it->second == sddev ? sddevIdlunFails : false;
        ScsiIdLun answer = sddevId;
        for (const auto& n : nodes) {
            if (nodePath(n.first) == it->second) {
                fails = n.second.idlunFails;
                answer = n.second.id;
            }
        }
        if (fails) {
            *id = bytesLeftByFailure;
            errno = ENOTTY;
            return -1;
        }
        *id = answer;
        return 0;
    }

    ssize_t write(int, const void* buf, size_t count) override
    {
        Sent sent;
        std::memcpy(&sent.hdr, buf, std::min(count, sizeof sent.hdr));
        sent.cdb.assign(sent.hdr.cmdp, sent.hdr.cmdp + sent.hdr.cmd_len);
        written.push_back(sent);
        if (writeReturns && *writeReturns < 0) errno = writeErrno;
        return writeReturns ? *writeReturns : static_cast<ssize_t>(count);
    }

    ssize_t read(int, void* buf, size_t count) override
    {
        readCounts.push_back(count);
        sg_io_hdr h = written.back().hdr;
        const std::vector<BYTE>& cdb = written.back().cdb;
        DWORD start = static_cast<DWORD>(cdb[2]) << 24 | static_cast<DWORD>(cdb[3]) << 16 |
                      static_cast<DWORD>(cdb[4]) << 8 | cdb[5];
        WORD window = static_cast<WORD>(cdb[7] << 8 | cdb[8]);
        WORD count1 = static_cast<WORD>(window / 128);
        BYTE* data = static_cast<BYTE*>(h.dxferp);
        for (DWORD i = 0; i < 128 && 16 * (i + 1) <= h.dxfer_len; ++i) {
            std::vector<BYTE> d = fakeDigest(start + i * count1, count1);
            std::memcpy(data + 16 * i, d.data(), 16);
        }
        h.status = reply.status;
        h.masked_status = static_cast<unsigned char>(reply.status >> 1);
        h.host_status = reply.host;
        h.driver_status = reply.driver;
        h.sb_len_wr = static_cast<unsigned char>(std::min<size_t>(reply.sense.size(), h.mx_sb_len));
        if (h.sb_len_wr > 0) std::memcpy(h.sbp, reply.sense.data(), h.sb_len_wr);
        h.resid = reply.resid;
        std::memcpy(buf, &h, std::min(count, sizeof h));
        if (readReturns && *readReturns < 0) errno = EIO;
        return readReturns ? *readReturns : static_cast<ssize_t>(count);
    }

    int close(int fd) override
    {
        ++closes;
        madeBlocking.erase(fd);
        return openFds.erase(fd) == 1 ? 0 : -1;
    }

    int setBlocking(int fd) override
    {
        madeBlocking.insert(fd);
        return 0;
    }

    int describe(int fd, DeviceFacts* facts) override
    {
        auto it = openFds.find(fd);
        if (it != openFds.end() && it->second == sddev) *facts = sddevFacts;
        return 0;
    }

    std::vector<int> genericNodes() override
    {
        std::vector<int> all;
        for (const auto& n : nodes) all.push_back(n.first);
        return all;
    }

    static std::string nodePath(int n) { return "/dev/sg" + std::to_string(n); }

private:
    int nextFd = 100;
};

// The start sector, form and window bytes (CDB bytes 2 to 8) of command k.
std::vector<BYTE> cdb2to8(const RecordingSg& sg, size_t k)
{
    return std::vector<BYTE>(sg.written.at(k).cdb.begin() + 2, sg.written.at(k).cdb.begin() + 9);
}

class SgQuery : public ::testing::Test {
protected:
    // Asks for one digest; the untouched pattern 0xA5 shows when nothing was
    // written to `out`.
    int ask(DWORD sector, WORD count, std::vector<BYTE>* out)
    {
        out->assign(16, 0xA5);
        return DigestQuery::getChecksumAhead(kFd, sector, count, out->data());
    }

    static constexpr int kFd = 42;
    RecordingSg sg;
    SgDriverScope useDriver{&sg};
};

const std::vector<BYTE> kUntouched(16, 0xA5);

TEST_F(SgQuery, RequestCarriesHeaderAndBigEndianCommandBlock)
{
    struct Case {
        DWORD sector;
        WORD count;
        std::vector<BYTE> cdb2to8;  // start sector, form, window
    };
    const Case cases[] = {
        {1000, 128, {0x00, 0x00, 0x03, 0xE8, 0x87, 0x40, 0x00}},   // 64 KiB blocks: window 16,384
        {0xDEADBEEF, 1, {0xDE, 0xAD, 0xBE, 0xEF, 0x87, 0x00, 0x80}},
        {5, 511, {0x00, 0x00, 0x00, 0x05, 0x87, 0xFF, 0x80}},      // the largest window that fits
        {7, 512, {0x00, 0x00, 0x00, 0x07, 0x87, 0x00, 0x00}},      // 256 KiB blocks: 65,536 wraps to 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("sector " + std::to_string(c.sector) + " count " + std::to_string(c.count));
        sg.written.clear();
        sg.readCounts.clear();
        DigestQuery::clearChecksumCache();
        std::vector<BYTE> out;
        ASSERT_EQ(ask(c.sector, c.count, &out), 0);
        // The layer answers for the window the request carries.
        WORD window = static_cast<WORD>(c.count * 128);
        EXPECT_EQ(out, fakeDigest(c.sector, static_cast<WORD>(window / 128)));

        ASSERT_EQ(sg.written.size(), 1u);
        // The version-3 header: data from the device into 2048 bytes, room
        // for the sense, the driver's usual minute to answer.
        const sg_io_hdr& h = sg.written[0].hdr;
        EXPECT_EQ(h.interface_id, 'S');
        EXPECT_EQ(h.dxfer_direction, SG_DXFER_FROM_DEV);
        EXPECT_EQ(h.cmd_len, 10);
        EXPECT_EQ(h.dxfer_len, 2048u);
        EXPECT_GE(h.mx_sb_len, 18) << "room for fixed-format sense with its ASC and ASCQ";
        EXPECT_EQ(h.iovec_count, 0);
        EXPECT_EQ(h.flags, 0u);
        EXPECT_EQ(h.timeout, 60000u);
        const std::vector<BYTE>& cdb = sg.written[0].cdb;
        EXPECT_EQ(cdb[0], 0x3C);
        EXPECT_EQ(cdb[1], 0x01);
        EXPECT_EQ(cdb2to8(sg, 0), c.cdb2to8);
        EXPECT_EQ(cdb[9], 0x00);
        ASSERT_EQ(sg.readCounts, std::vector<size_t>{sizeof(sg_io_hdr)});
    }
}

TEST_F(SgQuery, OneCommandServesTheNext127BlocksOfTheWindow)
{
    std::vector<BYTE> out;
    ASSERT_EQ(ask(1000, 128, &out), 0);
    ASSERT_EQ(sg.written.size(), 1u);
    for (DWORD k = 1; k <= 127; ++k) {
        DWORD sector = 1000 + k * 128;
        ASSERT_EQ(ask(sector, 128, &out), 0) << sector;
        ASSERT_EQ(out, fakeDigest(sector, 128)) << sector;
    }
    EXPECT_EQ(sg.written.size(), 1u) << "blocks 1 to 127 come from the cache";

    ASSERT_EQ(ask(1000 + 128 * 128, 128, &out), 0);
    ASSERT_EQ(sg.written.size(), 2u);
    EXPECT_EQ(cdb2to8(sg, 1), (std::vector<BYTE>{0x00, 0x00, 0x43, 0xE8, 0x87, 0x40, 0x00}));  // 1000 + 16,384
    EXPECT_EQ(out, fakeDigest(1000 + 128 * 128, 128));
}

TEST_F(SgQuery, CacheMissesSendACommand)
{
    std::vector<BYTE> out;
    ASSERT_EQ(ask(1000, 128, &out), 0);

    // Entry 0 is never served.
    ASSERT_EQ(ask(1000, 128, &out), 0);
    EXPECT_EQ(sg.written.size(), 2u);

    // A sector inside the window that is not a block start of it.
    ASSERT_EQ(ask(1000 + 64, 128, &out), 0);
    EXPECT_EQ(sg.written.size(), 3u);
    EXPECT_EQ(out, fakeDigest(1000 + 64, 128));

    // Another sector count inside the window: its own command, which
    // replaces the whole cache.
    ASSERT_EQ(ask(1000 + 64 + 256, 64, &out), 0);
    EXPECT_EQ(sg.written.size(), 4u);
    EXPECT_EQ(out, fakeDigest(1000 + 64 + 256, 64));
    ASSERT_EQ(ask(1000 + 64 + 256 + 64, 64, &out), 0);
    EXPECT_EQ(sg.written.size(), 4u) << "the 64-sector window is cached now";
    ASSERT_EQ(ask(1000 + 64 + 128, 128, &out), 0);
    EXPECT_EQ(sg.written.size(), 5u) << "the 128-sector window was replaced";

    // Emptying the cache forces a command for a block it held.
    ASSERT_EQ(ask(5000, 8, &out), 0);
    DigestQuery::clearChecksumCache();
    ASSERT_EQ(ask(5008, 8, &out), 0);
    EXPECT_EQ(sg.written.size(), 7u);
    EXPECT_EQ(out, fakeDigest(5008, 8));
}

// The compare stage asks for the next window as soon as a window arrives, and
// the reply is read when a block first needs a digest the cache lacks.
TEST_F(SgQuery, WindowAskedAheadIsReadWhenFirstNeededAndNeverAskedTwice)
{
    const DWORD w0 = 1000, w1 = 1000 + 128 * 128, w2 = 1000 + 256 * 128;
    const QWORD farEnd = 1u << 30;
    std::vector<BYTE> out;

    // Nothing is asked ahead of an empty cache.
    DigestQuery::askAhead(kFd, farEnd);
    EXPECT_TRUE(sg.written.empty());

    ASSERT_EQ(ask(w0, 128, &out), 0);
    DigestQuery::askAhead(kFd, farEnd);
    DigestQuery::askAhead(kFd, farEnd);  // one is outstanding: nothing more
    ASSERT_EQ(sg.written.size(), 2u);
    EXPECT_EQ(cdb2to8(sg, 1), (std::vector<BYTE>{0x00, 0x00, 0x43, 0xE8, 0x87, 0x40, 0x00}));
    EXPECT_EQ(sg.readCounts.size(), 1u);

    // The cached window still serves its blocks without reading the reply.
    ASSERT_EQ(ask(w0 + 5 * 128, 128, &out), 0);
    EXPECT_EQ(out, fakeDigest(w0 + 5 * 128, 128));
    EXPECT_EQ(sg.readCounts.size(), 1u);

    // The next window's first block takes the reply: no second command.
    ASSERT_EQ(ask(w1, 128, &out), 0);
    EXPECT_EQ(out, fakeDigest(w1, 128));
    EXPECT_EQ(sg.written.size(), 2u);
    EXPECT_EQ(sg.readCounts.size(), 2u);

    // A block past the window ahead's first (that one was skipped) is served
    // from it too.
    DigestQuery::askAhead(kFd, farEnd);
    ASSERT_EQ(sg.written.size(), 3u);
    ASSERT_EQ(ask(w2 + 128, 128, &out), 0);
    EXPECT_EQ(out, fakeDigest(w2 + 128, 128));
    EXPECT_EQ(sg.written.size(), 3u);
    EXPECT_EQ(sg.readCounts.size(), 3u);

    // A block outside it: the reply is read all the same (replies come in
    // command order), then the block's own command goes out.
    DigestQuery::askAhead(kFd, farEnd);
    ASSERT_EQ(sg.written.size(), 4u);
    ASSERT_EQ(ask(90000, 8, &out), 0);
    EXPECT_EQ(out, fakeDigest(90000, 8));
    EXPECT_EQ(sg.written.size(), 5u);
    EXPECT_EQ(sg.readCounts.size(), 5u);
}

TEST_F(SgQuery, WindowAskedAheadStopsAtTheEndAndFailsItsBlockOnce)
{
    std::vector<BYTE> out;
    ASSERT_EQ(ask(0, 8, &out), 0);
    // The next window would start at sector 1024: at or past the end, never.
    DigestQuery::askAhead(kFd, 1024);
    EXPECT_EQ(sg.written.size(), 1u);
    DigestQuery::askAhead(kFd, 1025);
    ASSERT_EQ(sg.written.size(), 2u);

    // Its reply fails: the block it was asked for fails without asking again
    // (a stalled server would make it wait a second time-out).
    sg.reply.status = 0x02;
    EXPECT_EQ(ask(1024, 8, &out), 1);
    EXPECT_EQ(out, kUntouched);
    EXPECT_EQ(sg.written.size(), 2u);
    EXPECT_EQ(sg.readCounts.size(), 2u);
    sg.reply.status = 0;
    ASSERT_EQ(ask(1032, 8, &out), 0);  // the window was not cached: a command
    EXPECT_EQ(sg.written.size(), 3u);

    // A command sent ahead on another descriptor (a job's node that has
    // since been closed) is never read on this one.
    DigestQuery::askAhead(kFd + 1, 1u << 30);
    ASSERT_EQ(sg.written.size(), 4u);
    ASSERT_EQ(ask(1032 + 128 * 8, 8, &out), 0);
    EXPECT_EQ(sg.written.size(), 5u);
    EXPECT_EQ(sg.readCounts.size(), 4u);
}

TEST_F(SgQuery, WindowThatWrapsPastSector2To32ServesInUnsigned32BitArithmetic)
{
    std::vector<BYTE> out;
    ASSERT_EQ(ask(0xFFFFFF80u, 128, &out), 0);
    // Entry 1 starts at 0xFFFFFF80 + 128 = 2^32, taken modulo 2^32: sector 0.
    ASSERT_EQ(ask(0, 128, &out), 0);
    EXPECT_EQ(sg.written.size(), 1u);
    EXPECT_EQ(out, fakeDigest(0, 128));
    ASSERT_EQ(ask(0xFFFFFF80u + 127u * 128u, 128, &out), 0);
    EXPECT_EQ(sg.written.size(), 1u);
}

// Fixed-format sense data with `key`, `asc` and `ascq`.
std::vector<BYTE> fixedSense(BYTE key, BYTE asc, BYTE ascq)
{
    std::vector<BYTE> sense(18, 0);
    sense[0] = 0x70;
    sense[2] = key;
    sense[7] = 10;
    sense[12] = asc;
    sense[13] = ascq;
    return sense;
}

// A command that did not succeed is never taken for digests, however
// plausible its data area looks (the recording layer fills it with the very
// digests asked for): the driver's refusal shows only in the status fields
// of the reply, and a short transfer only in its residual count.
TEST_F(SgQuery, FailedCommandIsNeverTakenForDigestsAndIsDescribed)
{
    struct Case {
        const char* name;
        std::optional<ssize_t> writeReturns;
        std::optional<ssize_t> readReturns;
        ReplyStatus reply;
        bool reads;         // whether the reply is read at all
        const char* cause;  // in the failure's description
    };
    auto status = [](unsigned char st, unsigned short host, unsigned short driver, std::vector<BYTE> sense,
                     int resid) {
        ReplyStatus r;
        r.status = st;
        r.host = host;
        r.driver = driver;
        r.sense = std::move(sense);
        r.resid = resid;
        return r;
    };
    const Case cases[] = {
        {"short write", 45, std::nullopt, {}, false, "took 45 of"},
        {"failed write", -1, std::nullopt, {}, false, "the driver refused the command"},
        {"short read", std::nullopt, 60, {}, true, "reply header was 60 bytes"},
        {"failed read", std::nullopt, -1, {}, true, "reading the reply failed"},
        // What the real driver returned for a disk that does not know the
        // command: CHECK CONDITION, DRIVER_SENSE, ILLEGAL REQUEST / invalid
        // command operation code.
        {"refused (ILLEGAL REQUEST)", std::nullopt, std::nullopt, status(0x02, 0, 0x08, fixedSense(5, 0x20, 0), 0),
         true, "CHECK CONDITION, sense key 0x5 ILLEGAL REQUEST, ASC 0x20 ASCQ 0x00"},
        {"unit attention after a reset", std::nullopt, std::nullopt, status(0x02, 0, 0x08, fixedSense(6, 0x29, 0), 0),
         true, "UNIT ATTENTION, ASC 0x29"},
        {"descriptor-format sense", std::nullopt, std::nullopt,
         status(0x02, 0, 0x08, {0x72, 0x03, 0x11, 0x00, 0, 0, 0, 0}, 0), true, "sense key 0x3 MEDIUM ERROR, ASC 0x11"},
        {"sense without a status", std::nullopt, std::nullopt, status(0, 0, 0x08, fixedSense(1, 0x17, 0), 0), true,
         "RECOVERED ERROR"},
        {"busy", std::nullopt, std::nullopt, status(0x08, 0, 0, {}, 0), true, "SCSI status 0x08"},
        {"timed out", std::nullopt, std::nullopt, status(0, 0x03, 0, {}, 0), true, "host status 0x03 (command timed out)"},
        {"driver status alone", std::nullopt, std::nullopt, status(0, 0, 0x06, {}, 0), true, "driver status 0x06"},
        {"short transfer", std::nullopt, std::nullopt, status(0, 0, 0, {}, 1024), true,
         "the device sent 1024 of 2048 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DigestQuery::clearChecksumCache();
        sg.writeReturns.reset();
        sg.readReturns.reset();
        sg.reply = ReplyStatus();
        std::vector<BYTE> out;
        ASSERT_EQ(ask(1000, 128, &out), 0);  // the window that must survive

        sg.writeReturns = c.writeReturns;
        sg.readReturns = c.readReturns;
        sg.reply = c.reply;
        size_t writes = sg.written.size();
        size_t reads = sg.readCounts.size();
        std::vector<DigestFailure> failures;
        out.assign(16, 0xA5);
        EXPECT_EQ(DigestQuery::getChecksumAhead(kFd, 90000, 256, out.data(), &failures), 1);
        EXPECT_EQ(out, kUntouched);
        EXPECT_EQ(sg.written.size(), writes + 1);
        EXPECT_EQ(sg.readCounts.size(), reads + (c.reads ? 1 : 0));
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].startSector, 90000u);
        EXPECT_EQ(failures[0].sectorCount, 256);
        EXPECT_NE(failures[0].cause.find(c.cause), std::string::npos) << failures[0].cause;

        // The failed window was not cached: asking again sends a command.
        sg.writeReturns.reset();
        sg.readReturns.reset();
        sg.reply = ReplyStatus();
        ASSERT_EQ(ask(1128, 128, &out), 0);
        EXPECT_EQ(out, fakeDigest(1128, 128));
        EXPECT_EQ(sg.written.size(), writes + 1) << "the previous window still answers";
        ASSERT_EQ(ask(90000 + 256, 256, &out), 0);
        EXPECT_EQ(sg.written.size(), writes + 2);
    }
}

// A window asked ahead whose reply is a refusal is described too, whichever
// block's lookup reads it.
TEST_F(SgQuery, FailedWindowAskedAheadIsDescribed)
{
    std::vector<BYTE> out;
    ASSERT_EQ(ask(0, 8, &out), 0);
    std::vector<DigestFailure> failures;
    DigestQuery::askAhead(kFd, 1u << 20, &failures);
    ASSERT_EQ(sg.written.size(), 2u);
    sg.reply.status = 0x02;
    sg.reply.driver = 0x08;
    sg.reply.sense = fixedSense(6, 0x29, 0);
    // A block of another size: the reply ahead is read, then its own command.
    EXPECT_EQ(DigestQuery::getChecksumAhead(kFd, 4096, 16, out.data(), &failures), 1);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].startSector, 1024u);
    EXPECT_EQ(failures[0].sectorCount, 8);
    EXPECT_EQ(failures[1].startSector, 4096u);
    EXPECT_EQ(failures[1].sectorCount, 16);
}

TEST_F(SgQuery, ZeroSectorsAreNeverAnswered)
{
    // The empty cache's sector count is 0: a request for 0 sectors must not
    // be served from it, nor sent.
    std::vector<BYTE> out;
    EXPECT_EQ(ask(0, 0, &out), 1);
    EXPECT_EQ(ask(128, 0, &out), 1);
    EXPECT_EQ(out, kUntouched);
    EXPECT_TRUE(sg.written.empty());

    ASSERT_EQ(ask(1000, 128, &out), 0);
    EXPECT_EQ(ask(1128, 0, &out), 1);
    EXPECT_EQ(out, kUntouched);
    EXPECT_EQ(sg.written.size(), 1u);
}

// ---- Finding the node of a block device ---------------------------------

struct ScanCase {
    const char* name;
    bool sddevOpens;
    bool sddevIdlunFails;
    DeviceFacts facts;
    struct NodeRow {
        int n;
        bool sameDevice;
        bool idlunFails;
        bool opens;
    };
    std::vector<NodeRow> nodes;
    int expected;             // N of the node found, or -1
    std::vector<int> opened;  // the nodes opened, in order
    const char* why;          // in the reason given when none is found
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

DeviceFacts facts(bool block, bool partition, unsigned blockSize, int node)
{
    DeviceFacts f;
    f.blockDevice = block;
    f.partition = partition;
    f.logicalBlockSize = blockSize;
    f.genericNode = node;
    return f;
}

class SgScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(SgScan, FindsTheNodeOfTheSameDeviceOrSaysWhyAndLeavesNothingElseOpen)
{
    const ScanCase& c = GetParam();
    RecordingSg sg;
    sg.sddevOpens = c.sddevOpens;
    sg.sddevIdlunFails = c.sddevIdlunFails;
    sg.sddevFacts = c.facts;
    BYTE other = 10;
    for (const auto& row : c.nodes) {
        RecordingSg::Node node;
        node.id = row.sameDevice ? sg.sddevId : idlun(other++, 4);
        node.idlunFails = row.idlunFails;
        node.opens = row.opens;
        sg.nodes[row.n] = node;
    }
    // A failed request on sddev leaves the bytes of the first node, which a
    // query that ignored the failure would then find.
    if (!c.nodes.empty()) sg.bytesLeftByFailure = sg.nodes.begin()->second.id;
    std::string why;
    int fd;
    {
        SgDriverScope useDriver(&sg);
        fd = DigestQuery::findNode(sg.sddev.c_str(), &why);
    }

    if (c.expected < 0) {
        EXPECT_EQ(fd, -1);
        EXPECT_TRUE(sg.openFds.empty()) << "a descriptor was left open";
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    } else {
        ASSERT_GE(fd, 0) << why;
        ASSERT_EQ(sg.openFds.size(), 1u) << "only the node found stays open";
        EXPECT_EQ(sg.openFds.at(fd), RecordingSg::nodePath(c.expected));
        EXPECT_EQ(sg.madeBlocking, std::set<int>{fd}) << "the node found is used blocking";
    }

    // sddev read-only, then the candidates read-write; none of them may
    // block the caller in open.
    std::vector<std::pair<std::string, int>> wanted{{sg.sddev, O_RDONLY | O_NONBLOCK}};
    for (int n : c.opened) wanted.emplace_back(RecordingSg::nodePath(n), O_RDWR | O_NONBLOCK);
    EXPECT_EQ(sg.opens, wanted);
}

const DeviceFacts kDisk = facts(true, false, 512, -1);

INSTANTIATE_TEST_SUITE_P(
    Table, SgScan,
    ::testing::Values(
        // Where sysfs names no node (an image file or loop device of the
        // emulated host, a kernel without the link), every node is scanned.
        ScanCase{"MatchAtNode0", true, false, kDisk, {{0, true, false, true}}, 0, {0}, ""},
        ScanCase{"MatchAtNode31", true, false, kDisk, {{3, false, false, true}, {31, true, false, true}}, 31, {3, 31}, ""},
        ScanCase{"NodesPast31AreScanned", true, false, kDisk, {{3, false, false, true}, {40, true, false, true}}, 40,
                 {3, 40}, ""},
        ScanCase{"ImageFileOfTheEmulatedHost", true, false, facts(false, false, 0, -1), {{2, true, false, true}}, 2,
                 {2}, ""},
        ScanCase{"NoNodeMatches", true, false, kDisk,
                 {{0, false, false, true}, {5, false, false, true}, {31, false, false, true}}, -1, {0, 5, 31},
                 "no SCSI generic node addresses the same SCSI device as /dev/sdq"},
        ScanCase{"NoNodeAtAll", true, false, kDisk, {}, -1, {}, "no SCSI generic node"},
        // Two nodes with the same 8 bytes (LUNs or hosts past 255): refused,
        // never the first one taken on trust.
        ScanCase{"SameAddressTwiceIsAmbiguous", true, false, kDisk, {{4, true, false, true}, {9, true, false, true}},
                 -1, {4, 9}, "/dev/sg4 and /dev/sg9 both report"},
        ScanCase{"FailedRequestOnCandidateNeverMatches", true, false, kDisk,
                 {{2, true, true, true}, {7, true, false, true}}, 7, {2, 7}, ""},
        ScanCase{"NodeThatCannotBeOpenedIsPassedOver", true, false, kDisk,
                 {{3, true, false, false}, {8, true, false, true}}, 8, {3, 8}, ""},
        ScanCase{"FailedRequestOnSddevFindsNothing", true, true, kDisk, {{1, true, false, true}}, -1, {},
                 "/dev/sdq is not a SCSI disk"},
        ScanCase{"SddevCannotBeOpened", false, false, kDisk, {{1, true, false, true}}, -1, {}, "cannot open /dev/sdq"},
        // The node sysfs names for the disk is the one, even where the scan
        // would find the address twice.
        ScanCase{"SysfsNodeWithoutAScan", true, false, facts(true, false, 512, 5),
                 {{2, true, false, true}, {5, true, false, true}}, 5, {5}, ""},
        ScanCase{"SysfsNodeOfAnotherAddressIsRefused", true, false, facts(true, false, 512, 5),
                 {{2, true, false, true}, {5, false, false, true}}, -1, {5}, "/dev/sg5 of /dev/sdq"},
        // The digest command addresses 512-byte sectors of the whole disk.
        ScanCase{"PartitionIsRefused", true, false, facts(true, true, 512, -1), {{1, true, false, true}}, -1, {},
                 "/dev/sdq is a partition"},
        ScanCase{"SectorsOf4096BytesAreRefused", true, false, facts(true, false, 4096, 1), {{1, true, false, true}}, -1,
                 {}, "logical blocks of 4096 bytes"}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

}  // namespace
