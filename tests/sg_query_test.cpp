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

#include "CompareThread.h"
#include "SgDriver.h"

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

// A host with one block device and a table of SCSI generic nodes. Descriptors
// are counted so that a leak shows; commands are recorded and answered with
// fakeDigest for the window they ask for, unless a test chooses other
// results.
class RecordingSg : public SgDriver {
public:
    struct Node {
        ScsiIdLun id;
        bool idlunFails = false;
    };

    std::string sddev = "/dev/sdq";
    bool sddevOpens = true;
    bool sddevIdlunFails = false;
    ScsiIdLun sddevId = idlun(1, 4);
    // What a failing request leaves in the caller's bytes: a layer that
    // fails may still have written them, and they must never count.
    ScsiIdLun bytesLeftByFailure = idlun(1, 4);
    std::map<int, Node> nodes;  // N of "/dev/sgN"

    std::vector<std::pair<std::string, int>> opens;  // path and flags, in order
    std::map<int, std::string> openFds;              // descriptor -> path
    int closes = 0;

    std::vector<std::vector<BYTE>> written;
    std::vector<size_t> readCounts;
    std::optional<ssize_t> writeReturns;  // instead of count
    std::optional<ssize_t> readReturns;   // instead of the whole reply
    int replyResult = 0;

    int open(const char* path, int flags) override
    {
        opens.emplace_back(path, flags);
        bool exists = false;
        if (sddev == path) exists = sddevOpens;
        for (const auto& n : nodes)
            if (nodePath(n.first) == path) exists = true;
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
        const BYTE* b = static_cast<const BYTE*>(buf);
        written.emplace_back(b, b + count);
        return writeReturns ? *writeReturns : static_cast<ssize_t>(count);
    }

    ssize_t read(int, void* buf, size_t count) override
    {
        readCounts.push_back(count);
        const std::vector<BYTE>& req = written.back();
        DWORD start = static_cast<DWORD>(req[38]) << 24 | static_cast<DWORD>(req[39]) << 16 |
                      static_cast<DWORD>(req[40]) << 8 | req[41];
        WORD window = static_cast<WORD>(req[43] << 8 | req[44]);
        WORD count1 = static_cast<WORD>(window / 128);
        std::vector<BYTE> reply(36 + 2048, 0);
        sg_header h;
        std::memset(&h, 0, sizeof h);
        h.pack_len = h.reply_len = 2084;
        h.result = replyResult;
        std::memcpy(reply.data(), &h, sizeof h);
        for (DWORD i = 0; i < 128; ++i) {
            std::vector<BYTE> d = fakeDigest(start + i * count1, count1);
            std::memcpy(reply.data() + 36 + 16 * i, d.data(), 16);
        }
        size_t n = std::min(count, reply.size());
        std::memcpy(buf, reply.data(), n);
        return readReturns ? *readReturns : static_cast<ssize_t>(n);
    }

    int close(int fd) override
    {
        ++closes;
        return openFds.erase(fd) == 1 ? 0 : -1;
    }

    static std::string nodePath(int n) { return "/dev/sg" + std::to_string(n); }

private:
    int nextFd = 100;
};

class SgQuery : public ::testing::Test {
protected:
    void SetUp() override
    {
        setSgDriver(&sg);
        CompareThread::clearChecksumCache();
    }
    void TearDown() override
    {
        CompareThread::clearChecksumCache();
        setSgDriver(nullptr);
    }

    // Asks for one digest; the untouched pattern 0xA5 shows when nothing was
    // written to `out`.
    int ask(DWORD sector, WORD count, std::vector<BYTE>* out)
    {
        out->assign(16, 0xA5);
        return CompareThread::getChecksumAhead(kFd, sector, count, out->data());
    }

    static constexpr int kFd = 42;
    RecordingSg sg;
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
        CompareThread::clearChecksumCache();
        std::vector<BYTE> out;
        ASSERT_EQ(ask(c.sector, c.count, &out), 0);
        // The layer answers for the window the request carries.
        WORD window = static_cast<WORD>(c.count * 128);
        EXPECT_EQ(out, fakeDigest(c.sector, static_cast<WORD>(window / 128)));

        ASSERT_EQ(sg.written.size(), 1u);
        const std::vector<BYTE>& req = sg.written[0];
        ASSERT_EQ(req.size(), 46u);
        sg_header h;
        std::memcpy(&h, req.data(), sizeof h);
        EXPECT_EQ(h.pack_len, 46);
        EXPECT_EQ(h.reply_len, 2084);
        // pack_id, result, the status bit fields and the sense buffer: zero.
        for (size_t i = 8; i < 36; ++i) EXPECT_EQ(req[i], 0) << "header byte " << i;
        EXPECT_EQ(req[36], 0x3C);
        EXPECT_EQ(req[37], 0x01);
        EXPECT_EQ(std::vector<BYTE>(req.begin() + 38, req.begin() + 45), c.cdb2to8);
        EXPECT_EQ(req[45], 0x00);
        ASSERT_EQ(sg.readCounts, std::vector<size_t>{2084});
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
    EXPECT_EQ(std::vector<BYTE>(sg.written[1].begin() + 38, sg.written[1].begin() + 42),
              (std::vector<BYTE>{0x00, 0x00, 0x43, 0xE8}));  // 1000 + 16,384 = 0x43E8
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
    CompareThread::clearChecksumCache();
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
    CompareThread::askAhead(kFd, farEnd);
    EXPECT_TRUE(sg.written.empty());

    ASSERT_EQ(ask(w0, 128, &out), 0);
    CompareThread::askAhead(kFd, farEnd);
    CompareThread::askAhead(kFd, farEnd);  // one is outstanding: nothing more
    ASSERT_EQ(sg.written.size(), 2u);
    EXPECT_EQ(std::vector<BYTE>(sg.written[1].begin() + 38, sg.written[1].begin() + 42),
              (std::vector<BYTE>{0x00, 0x00, 0x43, 0xE8}));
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
    CompareThread::askAhead(kFd, farEnd);
    ASSERT_EQ(sg.written.size(), 3u);
    ASSERT_EQ(ask(w2 + 128, 128, &out), 0);
    EXPECT_EQ(out, fakeDigest(w2 + 128, 128));
    EXPECT_EQ(sg.written.size(), 3u);
    EXPECT_EQ(sg.readCounts.size(), 3u);

    // A block outside it: the reply is read all the same (replies come in
    // command order), then the block's own command goes out.
    CompareThread::askAhead(kFd, farEnd);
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
    CompareThread::askAhead(kFd, 1024);
    EXPECT_EQ(sg.written.size(), 1u);
    CompareThread::askAhead(kFd, 1025);
    ASSERT_EQ(sg.written.size(), 2u);

    // Its reply fails: the block it was asked for fails without asking again
    // (a stalled server would make it wait a second time-out).
    sg.replyResult = 1;
    EXPECT_EQ(ask(1024, 8, &out), 1);
    EXPECT_EQ(out, kUntouched);
    EXPECT_EQ(sg.written.size(), 2u);
    EXPECT_EQ(sg.readCounts.size(), 2u);
    sg.replyResult = 0;
    ASSERT_EQ(ask(1032, 8, &out), 0);  // the window was not cached: a command
    EXPECT_EQ(sg.written.size(), 3u);

    // A command sent ahead on another descriptor (a job's node that has
    // since been closed) is never read on this one.
    CompareThread::askAhead(kFd + 1, 1u << 30);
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

TEST_F(SgQuery, FailedCommandLeavesChecksumAndCacheUntouched)
{
    struct Case {
        const char* name;
        std::optional<ssize_t> writeReturns;
        std::optional<ssize_t> readReturns;
        int result;
        bool reads;  // whether the reply is read at all
    };
    const Case cases[] = {
        {"short write", 45, std::nullopt, 0, false},
        {"failed write", -1, std::nullopt, 0, false},
        {"short read", std::nullopt, 2083, 0, true},
        {"failed read", std::nullopt, -1, 0, true},
        {"result EIO", std::nullopt, std::nullopt, EIO, true},
        {"negative result", std::nullopt, std::nullopt, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompareThread::clearChecksumCache();
        sg.writeReturns.reset();
        sg.readReturns.reset();
        sg.replyResult = 0;
        std::vector<BYTE> out;
        ASSERT_EQ(ask(1000, 128, &out), 0);  // the window that must survive

        sg.writeReturns = c.writeReturns;
        sg.readReturns = c.readReturns;
        sg.replyResult = c.result;
        size_t writes = sg.written.size();
        size_t reads = sg.readCounts.size();
        EXPECT_EQ(ask(90000, 256, &out), 1);
        EXPECT_EQ(out, kUntouched);
        EXPECT_EQ(sg.written.size(), writes + 1);
        EXPECT_EQ(sg.readCounts.size(), reads + (c.reads ? 1 : 0));

        sg.writeReturns.reset();
        sg.readReturns.reset();
        sg.replyResult = 0;
        ASSERT_EQ(ask(1128, 128, &out), 0);
        EXPECT_EQ(out, fakeDigest(1128, 128));
        EXPECT_EQ(sg.written.size(), writes + 1) << "the previous window still answers";
    }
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
    struct NodeRow {
        int n;
        bool sameDevice;
        bool idlunFails;
    };
    std::vector<NodeRow> nodes;
    int expected;  // N of the node found, or -1
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class SgScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(SgScan, FindsTheFirstNodeOfTheSameDeviceAndLeavesNothingElseOpen)
{
    const ScanCase& c = GetParam();
    RecordingSg sg;
    sg.sddevOpens = c.sddevOpens;
    sg.sddevIdlunFails = c.sddevIdlunFails;
    BYTE other = 10;
    for (const auto& row : c.nodes) {
        RecordingSg::Node node;
        node.id = row.sameDevice ? sg.sddevId : idlun(other++, 4);
        node.idlunFails = row.idlunFails;
        sg.nodes[row.n] = node;
    }
    // A failed request on sddev leaves the bytes of the first node, which a
    // query that ignored the failure would then find.
    if (!c.nodes.empty()) sg.bytesLeftByFailure = sg.nodes.begin()->second.id;
    setSgDriver(&sg);
    int fd = CompareThread::openSGbySD(sg.sddev.c_str());
    setSgDriver(nullptr);

    if (c.expected < 0) {
        EXPECT_EQ(fd, -1);
        EXPECT_TRUE(sg.openFds.empty()) << "a descriptor was left open";
    } else {
        ASSERT_GE(fd, 0);
        ASSERT_EQ(sg.openFds.size(), 1u) << "only the node found stays open";
        EXPECT_EQ(sg.openFds.at(fd), RecordingSg::nodePath(c.expected));
    }

    ASSERT_FALSE(sg.opens.empty());
    EXPECT_EQ(sg.opens[0], std::make_pair(sg.sddev, static_cast<int>(O_RDONLY)));
    bool scans = c.sddevOpens && !c.sddevIdlunFails;
    int last = c.expected >= 0 ? c.expected : 31;
    std::vector<std::pair<std::string, int>> wanted{{sg.sddev, O_RDONLY}};
    if (scans)
        for (int n = 0; n <= last; ++n) wanted.emplace_back(RecordingSg::nodePath(n), O_RDWR);
    EXPECT_EQ(sg.opens, wanted) << "sddev read-only, then /dev/sg0 upwards read-write";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SgScan,
    ::testing::Values(
        ScanCase{"MatchAtNode0", true, false, {{0, true, false}}, 0},
        ScanCase{"MatchAtNode31", true, false, {{3, false, false}, {31, true, false}}, 31},
        ScanCase{"Node32IsNotScanned", true, false, {{32, true, false}}, -1},
        ScanCase{"NoNodeMatches", true, false, {{0, false, false}, {5, false, false}, {31, false, false}}, -1},
        ScanCase{"NoNodeAtAll", true, false, {}, -1},
        ScanCase{"FirstMatchWins", true, false, {{4, true, false}, {9, true, false}}, 4},
        ScanCase{"FailedRequestOnCandidateNeverMatches", true, false, {{2, true, true}, {7, true, false}}, 7},
        ScanCase{"FailedRequestOnSddevFindsNothing", true, true, {{1, true, false}}, -1},
        ScanCase{"SddevCannotBeOpened", false, false, {{1, true, false}}, -1}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

}  // namespace
