// The remote digest query end to end: the query's node scan and read-ahead
// cache, through the emulated SCSI generic layer, against a running
// tvxStorageEmu that exports image files and loop devices. The oracle for
// every digest is OpenSSL's MD5 over the same bytes read locally.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <scsi/sg.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DigestQuery.h"
#include "SgDriverEmu.h"
#include "StorageEmu.h"
#include "support/Client.h"
#include "support/Devices.h"
#include "support/Harness.h"
#include "support/Launchers.h"
#include "support/Paths.h"
#include "support/SgDriverScope.h"

using namespace tvxtest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The emulator launcher (the fixture below has the emulator's name).
using Emulator = tvxtest::StorageEmu;

const unsigned kFirstNode = 2;  // the emulator's default

std::vector<BYTE> md5(const std::string& bytes, size_t offset, size_t len)
{
    std::vector<BYTE> d(16);
    EVP_Digest(bytes.data() + offset, len, d.data(), nullptr, EVP_md5(), nullptr);
    return d;
}

// A version-2 request of the digest command, well-formed by default.
std::vector<BYTE> digestRequest(BYTE form, DWORD sector, WORD length)
{
    std::vector<BYTE> req(46, 0);
    sg_header h;
    std::memset(&h, 0, sizeof h);
    h.pack_len = 46;
    h.reply_len = form == 0x87 ? 2084 : 52;
    std::memcpy(req.data(), &h, sizeof h);
    BYTE* cdb = req.data() + 36;
    cdb[0] = 0x3C;
    cdb[1] = 0x01;
    cdb[2] = static_cast<BYTE>(sector >> 24);
    cdb[3] = static_cast<BYTE>(sector >> 16);
    cdb[4] = static_cast<BYTE>(sector >> 8);
    cdb[5] = static_cast<BYTE>(sector);
    cdb[6] = form;
    cdb[7] = static_cast<BYTE>(length >> 8);
    cdb[8] = static_cast<BYTE>(length);
    return req;
}

void setInt(std::vector<BYTE>* req, size_t offset, int v) { std::memcpy(req->data() + offset, &v, sizeof v); }

int resultOf(const std::vector<BYTE>& reply)
{
    sg_header h;
    std::memcpy(&h, reply.data(), sizeof h);
    return h.result;
}

// Whether a version-2 reply reports a failure anywhere: the driver's result,
// the SCSI status, or the driver's status (DRIVER_SENSE).
bool failedReply(const std::vector<BYTE>& reply)
{
    sg_header h;
    std::memcpy(&h, reply.data(), sizeof h);
    return h.result != 0 || h.target_status != 0 || h.host_status != 0 || h.driver_status != 0;
}

// CHECK CONDITION with fixed-format sense of `key`, as the real driver
// returns a refused command: result 0, target_status 1, driver_status 8.
void expectCheckCondition(const std::vector<BYTE>& reply, BYTE key)
{
    sg_header h;
    std::memcpy(&h, reply.data(), sizeof h);
    EXPECT_EQ(h.result, 0);
    EXPECT_EQ(h.target_status, 1u);
    EXPECT_EQ(h.driver_status, 8u);
    EXPECT_EQ(h.sense_buffer[0], 0x70);
    EXPECT_EQ(h.sense_buffer[2], key);
}

// One exchange on a node, as a caller of the driver makes it: the reply, or
// an empty vector when the write or the read failed.
std::vector<BYTE> exchange(SgDriver& sg, int fd, const std::vector<BYTE>& req)
{
    if (sg.write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return {};
    std::vector<BYTE> reply(4096);
    ssize_t n = sg.read(fd, reply.data(), reply.size());
    if (n < 0) return {};
    reply.resize(static_cast<size_t>(n));
    return reply;
}

class StorageEmu : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The rendezvous is a fixed name in /tmp: only a private /tmp keeps
        // it away from the machine's and from other test processes.
        TVX_REQUIRE_PRIVATE_TMP();
    }

    // An image file of `size` pseudo-random bytes.
    std::string makeImage(const std::string& name, size_t size, unsigned seed)
    {
        std::string bytes = randomBytes(size, seed);
        writeFile(dir.file(name), bytes);
        return bytes;
    }

    // Every block of `sectors` sectors from sector `first` on, through
    // getChecksumAhead over `blocks` blocks: its digest equals the local MD5
    // of the same bytes of `image`.
    void expectRemoteDigestsMatch(int fd, const std::string& image, DWORD first, WORD sectors, DWORD blocks)
    {
        std::vector<BYTE> remote(16);
        for (DWORD k = 0; k < blocks; ++k) {
            DWORD sector = first + k * sectors;
            ASSERT_EQ(DigestQuery::getChecksumAhead(fd, sector, sectors, remote.data()), 0)
                << "block " << k << " of " << sectors << " sectors";
            ASSERT_EQ(remote, md5(image, size_t{sector} * 512, size_t{sectors} * 512))
                << "block " << k << " of " << sectors << " sectors";
        }
    }

    // Blocks of 512 B, 4 KiB, 64 KiB and 128 KiB from sector 3 on, over 130
    // blocks: the first window from the command, 127 blocks from the cache,
    // the next window from the next command.
    void digestsMatchForEveryBlockSize(const std::string& sddev, const std::string& image)
    {
        for (WORD sectors : {1, 8, 128, 256}) {
            SCOPED_TRACE(std::to_string(sectors * 512) + "-byte blocks");
            DigestQuery::clearChecksumCache();
            int fd = DigestQuery::openSGbySD(sddev.c_str());
            ASSERT_GE(fd, 0);
            expectRemoteDigestsMatch(fd, image, 3, sectors, 130);
            driver.close(fd);
        }
    }

    TempDir dir;
    EmuSgDriver driver;
    SgDriverScope useDriver{&driver};
};

const size_t kImageSize = 17 * 1024 * 1024;  // 130 blocks of 128 KiB from sector 3

TEST_F(StorageEmu, DigestsEqualLocalMd5OnImageFile)
{
    makeImage("a.img", kImageSize, 1);
    std::string b = makeImage("b.img", kImageSize, 2);
    Emulator emu({dir.file("a.img"), dir.file("b.img")}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    // The device is the second export: a scan that stopped at the wrong node
    // would give the other disk's digests.
    digestsMatchForEveryBlockSize(dir.file("b.img"), b);

    // It yields the host's processors to the host's own threads.
    errno = 0;
    const int ours = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    EXPECT_EQ(getpriority(PRIO_PROCESS, emu.child().pid()), std::min(ours + storageemu::kEmulatorNice, 19));
}

TEST_F(StorageEmu, DigestsEqualLocalMd5OnLoopDevice)
{
    TVX_REQUIRE(haveLoopDevices(), "loop devices (root and /dev/loop-control)");
    makeImage("a.img", kImageSize, 3);
    std::string b = makeImage("b.img", kImageSize, 4);
    LoopDevice loopA(dir.file("a.img"));
    LoopDevice loopB(dir.file("b.img"));
    ASSERT_TRUE(loopA.ok() && loopB.ok());
    Emulator emu({loopA.path(), loopB.path()}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    digestsMatchForEveryBlockSize(loopB.path(), b);
}

TEST_F(StorageEmu, DigestsFollowTheDisksCurrentBytes)
{
    std::string img = makeImage("a.img", 1024 * 1024, 5);
    Emulator emu({dir.file("a.img")}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    int fd = DigestQuery::openSGbySD(dir.file("a.img").c_str());
    ASSERT_GE(fd, 0);
    expectRemoteDigestsMatch(fd, img, 0, 8, 1);

    // The same block again after the disk changed: a new command, new bytes.
    std::string changed = randomBytes(4096, 6);
    img.replace(0, 4096, changed);
    writeFile(dir.file("a.img"), img);
    expectRemoteDigestsMatch(fd, img, 0, 8, 1);
    driver.close(fd);
}

TEST_F(StorageEmu, PathThatIsNotExportedHasNoNode)
{
    makeImage("a.img", 65536, 7);
    makeImage("c.img", 65536, 7);  // the same bytes, another file
    int before = countEntries("/proc/self/fd");

    // No emulator: no node at all.
    EXPECT_EQ(DigestQuery::openSGbySD(dir.file("a.img").c_str()), -1);
    errno = 0;
    EXPECT_EQ(driver.open("/dev/sg2", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);

    Emulator emu({dir.file("a.img")}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    EXPECT_EQ(DigestQuery::openSGbySD(dir.file("c.img").c_str()), -1);
    EXPECT_EQ(DigestQuery::openSGbySD("/nonexistent/disk"), -1);
    errno = 0;
    EXPECT_EQ(driver.open(("/dev/sg" + std::to_string(kFirstNode + 1)).c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);

    // The real scan opened every emulated node it met and closed them all.
    int fd = DigestQuery::openSGbySD(dir.file("a.img").c_str());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(countEntries("/proc/self/fd"), before + 1);
    driver.close(fd);
    EXPECT_EQ(countEntries("/proc/self/fd"), before);
}

TEST_F(StorageEmu, FailEveryNthCommandFailsThatCommandOnly)
{
    std::string img = makeImage("a.img", 1024 * 1024, 8);
    Emulator emu({dir.file("a.img")}, {"--fail-every", "2"}, dir.path());
    ASSERT_TRUE(emu.ok());
    int fd = DigestQuery::openSGbySD(dir.file("a.img").c_str());
    ASSERT_GE(fd, 0);
    expectRemoteDigestsMatch(fd, img, 0, 1, 2);  // command 1, then the cache

    std::vector<BYTE> out(16, 0xA5);
    EXPECT_EQ(DigestQuery::getChecksumAhead(fd, 1000, 1, out.data()), 1);  // command 2
    EXPECT_EQ(out, std::vector<BYTE>(16, 0xA5));
    expectRemoteDigestsMatch(fd, img, 1, 1, 1);  // the first window still answers
    expectRemoteDigestsMatch(fd, img, 1000, 1, 1);  // command 3
    driver.close(fd);
}

// A failed or short command leaves the descriptor's previous data behind
// what the device sent, as the kernel's driver does; the query goes by the
// status and the residual count, never by the bytes.
TEST_F(StorageEmu, RefusedAndShortCommandsReadBackStaleDataAndFailTheQuery)
{
    std::string img = makeImage("a.img", 1024 * 1024, 9);
    Emulator emu({dir.file("a.img")}, {"--fail-every", "3", "--short-every", "5"}, dir.path());
    ASSERT_TRUE(emu.ok());
    int fd = DigestQuery::openSGbySD(dir.file("a.img").c_str());
    ASSERT_GE(fd, 0);

    // Command 1: whole. Command 2: whole, the same window. Command 3: refused
    // (MEDIUM ERROR), and its data area is command 2's digests.
    std::vector<BYTE> first = exchange(driver, fd, digestRequest(0x87, 0, 8 * 128));
    ASSERT_EQ(first.size(), 2084u);
    EXPECT_FALSE(failedReply(first));
    std::vector<BYTE> second = exchange(driver, fd, digestRequest(0x87, 0, 8 * 128));
    ASSERT_EQ(second, first);
    std::vector<BYTE> refused = exchange(driver, fd, digestRequest(0x87, 1024, 8 * 128));
    ASSERT_EQ(refused.size(), 2084u);
    expectCheckCondition(refused, 0x03);
    EXPECT_TRUE(std::equal(refused.begin() + 36, refused.end(), first.begin() + 36))
        << "a refused command's data area holds the previous command's data";

    // Command 4 through the query: whole. Command 5: short, caught by its
    // residual count although its stale tail holds plausible digests.
    expectRemoteDigestsMatch(fd, img, 1024, 1, 1);
    std::vector<BYTE> out(16, 0xA5);
    std::vector<DigestFailure> failures;
    EXPECT_EQ(DigestQuery::getChecksumAhead(fd, 1024, 1, out.data(), &failures), 1);
    EXPECT_EQ(out, std::vector<BYTE>(16, 0xA5));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].cause, "the device sent 1024 of 2048 bytes");

    // Command 6 through the query: refused, named by its sense.
    failures.clear();
    EXPECT_EQ(DigestQuery::getChecksumAhead(fd, 1024, 1, out.data(), &failures), 1);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].cause, "CHECK CONDITION, sense key 0x3 MEDIUM ERROR, ASC 0x11 ASCQ 0x00");
    expectRemoteDigestsMatch(fd, img, 1024, 1, 2);  // command 7
    driver.close(fd);
}

TEST_F(StorageEmu, LieSectorCorruptsExactlyTheBlocksStartingThere)
{
    std::string img = makeImage("a.img", 1024 * 1024, 10);
    Emulator emu({dir.file("a.img")}, {"--lie-sector", "40", "--lie-sector", "41"}, dir.path());
    ASSERT_TRUE(emu.ok());
    int fd = DigestQuery::openSGbySD(dir.file("a.img").c_str());
    ASSERT_GE(fd, 0);
    struct Window {
        DWORD start;
        WORD sectors;
    };
    // 8-sector blocks from 0: only the block at 40 starts at a lie sector.
    // 1-sector blocks from 38: the blocks at 40 and 41.
    for (Window w : {Window{0, 8}, Window{38, 1}}) {
        DigestQuery::clearChecksumCache();
        std::vector<BYTE> remote(16);
        for (DWORD k = 0; k < 128; ++k) {
            DWORD sector = w.start + k * w.sectors;
            ASSERT_EQ(DigestQuery::getChecksumAhead(fd, sector, w.sectors, remote.data()), 0);
            bool lie = sector == 40 || sector == 41;
            EXPECT_EQ(remote == md5(img, size_t{sector} * 512, size_t{w.sectors} * 512), !lie)
                << "block at sector " << sector << " of " << w.sectors;
        }
    }
    driver.close(fd);
}

TEST_F(StorageEmu, ReplyAfterTimeOutIsNeverTakenForTheNextCommand)
{
    std::string img = makeImage("a.img", 1024 * 1024, 11);
    Emulator emu({dir.file("a.img")}, {"--delay-ms", "600"}, dir.path());
    ASSERT_TRUE(emu.ok());
    int fd = DigestQuery::openSGbySD(dir.file("a.img").c_str());
    ASSERT_GE(fd, 0);

    driver.setTimeoutMs(150);
    std::vector<BYTE> out(16, 0xA5);
    auto t0 = Clock::now();
    EXPECT_EQ(DigestQuery::getChecksumAhead(fd, 0, 1, out.data()), 1);
    auto took = Clock::now() - t0;
    EXPECT_GE(took, milliseconds(150));
    EXPECT_LT(took, milliseconds(5000));
    EXPECT_EQ(out, std::vector<BYTE>(16, 0xA5));

    // The late reply for sector 0's window arrives while the next command
    // waits; it must be discarded, not answer sector 1000.
    driver.setTimeoutMs(10000);
    expectRemoteDigestsMatch(fd, img, 1000, 1, 2);
    driver.setTimeoutMs(0);
    driver.close(fd);
}

TEST_F(StorageEmu, StallFailsAfterTheAdvertisedTimeOutAndLateRepliesAreDiscarded)
{
    std::string img = makeImage("a.img", 1024 * 1024, 12);
    Emulator emu({dir.file("a.img")}, {"--stall-after", "1", "--sg-timeout-ms", "300"}, dir.path());
    ASSERT_TRUE(emu.ok());
    int fd = DigestQuery::openSGbySD(dir.file("a.img").c_str());
    ASSERT_GE(fd, 0);
    expectRemoteDigestsMatch(fd, img, 0, 1, 1);

    for (DWORD sector : {300u, 600u}) {  // both stall
        std::vector<BYTE> out(16, 0xA5);
        auto t0 = Clock::now();
        EXPECT_EQ(DigestQuery::getChecksumAhead(fd, sector, 1, out.data()), 1);
        auto took = Clock::now() - t0;
        EXPECT_GE(took, milliseconds(300));
        EXPECT_LT(took, milliseconds(5000));
        EXPECT_EQ(out, std::vector<BYTE>(16, 0xA5));
    }

    // The emulator answers again: the held replies of sectors 300 and 600 go
    // out late, ahead of the next command's.
    emu.child().signal(SIGUSR1);
    expectRemoteDigestsMatch(fd, img, 900, 1, 2);
    driver.close(fd);
}

TEST_F(StorageEmu, KilledEmulatorFailsTheCommandAtOnceAndANewOneServes)
{
    std::string img = makeImage("a.img", 1024 * 1024, 13);
    std::unique_ptr<Emulator> emu(new Emulator({dir.file("a.img")}, {}, dir.path()));  // advertises the 60 s time-out
    ASSERT_TRUE(emu->ok());
    int fd = DigestQuery::openSGbySD(dir.file("a.img").c_str());
    ASSERT_GE(fd, 0);
    expectRemoteDigestsMatch(fd, img, 0, 1, 1);

    emu->child().signal(SIGKILL);
    ASSERT_TRUE(emu->child().waitExit(milliseconds(5000)));
    std::vector<BYTE> out(16, 0xA5);
    auto t0 = Clock::now();
    EXPECT_EQ(DigestQuery::getChecksumAhead(fd, 1000, 1, out.data()), 1);
    EXPECT_LT(Clock::now() - t0, milliseconds(5000));
    EXPECT_EQ(out, std::vector<BYTE>(16, 0xA5));
    driver.close(fd);

    // A new emulator replaces the name the killed one left.
    emu.reset(new Emulator({dir.file("a.img")}, {}, dir.path()));
    ASSERT_TRUE(emu->ok());
    fd = DigestQuery::openSGbySD(dir.file("a.img").c_str());
    ASSERT_GE(fd, 0);
    expectRemoteDigestsMatch(fd, img, 1000, 1, 2);
    driver.close(fd);
}

// ---- The emulator's own side of the command ----------------------------

TEST_F(StorageEmu, MalformedRequestsFailAsTheDriverOrTheDeviceRefusesThem)
{
    makeImage("a.img", 1024 * 1024, 14);
    Emulator emu({dir.file("a.img")}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    int fd = driver.open(("/dev/sg" + std::to_string(kFirstNode)).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);

    // The header's faults are the driver's to refuse (a non-zero result);
    // the command block's the device's (CHECK CONDITION, ILLEGAL REQUEST).
    struct Case {
        const char* name;
        std::vector<BYTE> request;
    };
    auto readAhead = [] { return digestRequest(0x87, 8, 8 * 128); };
    auto single = [] { return digestRequest(0x00, 8, 8); };
    std::vector<Case> cases;
    auto add = [&](const char* name, std::vector<BYTE> r) { cases.push_back({name, std::move(r)}); };
    { auto r = readAhead(); setInt(&r, 0, 45); add("pack_len 45", r); }
    { auto r = readAhead(); setInt(&r, 4, 2083); add("reply_len 2083", r); }
    { auto r = readAhead(); setInt(&r, 4, 52); add("read-ahead with reply_len 52", r); }
    { auto r = single(); setInt(&r, 4, 2084); add("single with reply_len 2084", r); }
    { auto r = readAhead(); r.push_back(0); add("47 bytes", r); }
    { auto r = readAhead(); r.resize(36); add("header only", r); }
    const size_t driverRefusals = cases.size();
    { auto r = readAhead(); r[36] = 0x3B; add("opcode 0x3B", r); }
    { auto r = readAhead(); r[37] = 0x02; add("mode 0x02", r); }
    { auto r = readAhead(); r[37] = 0x81; add("mode bits beyond 01h", r); }
    { auto r = readAhead(); r[42] = 0x86; add("form 0x86", r); }
    { auto r = readAhead(); r[43] = 0; r[44] = 0; add("window 0", r); }
    { auto r = readAhead(); r[43] = 0; r[44] = 100; add("window not a multiple of 128", r); }
    { auto r = single(); r[43] = 0; r[44] = 0; add("single with 0 sectors", r); }
    { auto r = readAhead(); r[45] = 0x80; add("control 0x80", r); }
    add("start at the end", digestRequest(0x87, 2048, 128));
    add("start past 2 TiB", digestRequest(0x00, 0xFFFFFFFF, 1));

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        std::vector<BYTE> reply = exchange(driver, fd, c.request);
        ASSERT_GE(reply.size(), 36u);
        if (i < driverRefusals) {
            EXPECT_NE(resultOf(reply), 0);
        } else {
            expectCheckCondition(reply, 0x05);
        }
    }
    // And a well-formed one on the same node still succeeds.
    std::vector<BYTE> reply = exchange(driver, fd, single());
    ASSERT_EQ(reply.size(), 52u);
    EXPECT_EQ(resultOf(reply), 0);
    driver.close(fd);
}

TEST_F(StorageEmu, SingleDigestFormAndBlocksAtTheDisksEnd)
{
    // 2048 whole sectors and 1000 bytes more: sector 2048 is whole on the
    // disk, sector 2049 holds the last 488 bytes.
    const size_t size = 1024 * 1024 + 1000;
    std::string img = makeImage("a.img", size, 15);
    Emulator emu({dir.file("a.img")}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    int fd = driver.open(("/dev/sg" + std::to_string(kFirstNode)).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const std::vector<BYTE> empty = md5("", 0, 0);

    // The single form: the block's own sector count, one digest.
    std::vector<BYTE> reply = exchange(driver, fd, digestRequest(0x00, 7, 3));
    ASSERT_EQ(reply.size(), 52u);
    EXPECT_EQ(resultOf(reply), 0);
    EXPECT_EQ(std::vector<BYTE>(reply.begin() + 36, reply.end()), md5(img, 7 * 512, 3 * 512));

    // A read-ahead window across the end: whole blocks, the block that
    // crosses the end over its bytes on the disk, then empty blocks.
    reply = exchange(driver, fd, digestRequest(0x87, 2046, 2 * 128));
    ASSERT_EQ(reply.size(), 2084u);
    ASSERT_EQ(resultOf(reply), 0);
    auto entry = [&](int i) { return std::vector<BYTE>(reply.begin() + 36 + 16 * i, reply.begin() + 52 + 16 * i); };
    EXPECT_EQ(entry(0), md5(img, 2046 * 512, 1024));
    EXPECT_EQ(entry(1), md5(img, 2048 * 512, 1000));
    for (int i = 2; i < 128; ++i) EXPECT_EQ(entry(i), empty) << i;

    // The last sector holds bytes: a valid start. One past it is out of range.
    reply = exchange(driver, fd, digestRequest(0x00, 2049, 1));
    ASSERT_EQ(reply.size(), 52u);
    EXPECT_EQ(resultOf(reply), 0);
    EXPECT_EQ(std::vector<BYTE>(reply.begin() + 36, reply.end()), md5(img, 2049 * 512, 488));
    reply = exchange(driver, fd, digestRequest(0x00, 2050, 1));
    ASSERT_GE(reply.size(), 36u);
    expectCheckCondition(reply, 0x05);
    driver.close(fd);
}

// Which of the pages of [offset, offset + len) of `path` are in the page
// cache: true when all of them are.
bool cached(const std::string& path, size_t offset, size_t len)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t from = offset / page * page;
    void* map = ::mmap(nullptr, offset + len - from, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(from));
    ::close(fd);
    if (map == MAP_FAILED) return false;
    std::vector<unsigned char> pages((offset + len - from + page - 1) / page);
    bool all = ::mincore(map, offset + len - from, pages.data()) == 0;
    for (unsigned char p : pages) all = all && (p & 1) != 0;
    ::munmap(map, offset + len - from);
    return all;
}

TEST_F(StorageEmu, WindowsReadAheadAreAnsweredWithTheDisksBytesAsTheyAreNow)
{
    // The emulator reads the window after the one asked for into the page
    // cache while it answers; on a real file system (on tmpfs it reads
    // nothing ahead), the next window is cached before each write
    // below, so that the write lands on pages read ahead. Windows of 128
    // blocks of 4 KiB (512 KiB); the disk ends 100 KiB and 300 bytes into
    // window 5.
    TempDir disk("/var/tmp");
    const size_t window = 128 * 4096;
    const std::string path = disk.file("a.img");
    std::string img = randomBytes(5 * window + 100 * 1024 + 300, 31);
    writeFile(path, img);
    Emulator emu({path}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    int fd = driver.open(("/dev/sg" + std::to_string(kFirstNode)).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);

    enum Write { None, Buffered, Direct };
    struct Step {
        const char* what;
        size_t window;
        Write write;  // of 64 KiB in the middle of the window, before it is asked for
    };
    const Step steps[] = {
        {"the first window", 0, None},
        {"the next, read ahead", 1, None},
        {"the window read ahead, rewritten before it is asked for", 2, Buffered},
        {"the same again, rewritten with O_DIRECT", 2, Direct},
        {"a skip ahead over the window read ahead", 4, None},
        {"back to a window released", 1, Buffered},
        {"the next, read ahead and rewritten with O_DIRECT", 2, Direct},
        {"the window cut at the disk's end", 5, Buffered},
        {"the first again, after the end", 0, None},
    };
    void* direct = nullptr;
    ASSERT_EQ(posix_memalign(&direct, 4096, 65536), 0);
    std::unique_ptr<void, void (*)(void*)> directOwner(direct, free);
    unsigned seed = 40;
    size_t last = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // What the emulator reads ahead of this step is cached first (a
        // bounded wait; the write would land on uncached pages otherwise,
        // which the digest must get right as well).
        if (step.window == last + 1) {
            const size_t end = std::min(img.size(), (step.window + 1) * window);
            const auto deadline = Clock::now() + std::chrono::seconds(5);
            while (!cached(path, step.window * window, end - step.window * window) && Clock::now() < deadline)
                std::this_thread::sleep_for(milliseconds(2));
        }
        if (step.write != None) {
            const size_t at = std::min(step.window * window + window / 2, img.size() / 4096 * 4096 - 65536);
            const std::string bytes = randomBytes(65536, ++seed);
            img.replace(at, bytes.size(), bytes);
            int w = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (step.write == Direct ? O_DIRECT : 0));
            ASSERT_GE(w, 0) << std::strerror(errno);
            std::memcpy(direct, bytes.data(), bytes.size());
            ASSERT_EQ(::pwrite(w, direct, bytes.size(), static_cast<off_t>(at)), 65536) << std::strerror(errno);
            ::close(w);
        }
        std::vector<BYTE> reply =
            exchange(driver, fd, digestRequest(0x87, static_cast<DWORD>(step.window * window / 512), 8 * 128));
        ASSERT_EQ(reply.size(), 2084u);
        ASSERT_EQ(resultOf(reply), 0);
        for (size_t i = 0; i < 128; ++i) {
            const size_t off = step.window * window + i * 4096;
            const size_t len = off < img.size() ? std::min<size_t>(4096, img.size() - off) : 0;
            ASSERT_EQ(std::vector<BYTE>(reply.begin() + 36 + 16 * i, reply.begin() + 52 + 16 * i),
                      md5(img, len > 0 ? off : 0, len))
                << "block " << i;
        }
        last = step.window;
    }
    driver.close(fd);
}

TEST_F(StorageEmu, NodesServeSeveralThreadsAtOnce)
{
    // On a real file system, where the emulator reads each connection's
    // next window ahead (on tmpfs it has nothing to read ahead).
    TempDir disk("/var/tmp");
    const std::string img = randomBytes(1024 * 1024, 16), img2 = randomBytes(1024 * 1024, 17);
    writeFile(disk.file("a.img"), img);
    writeFile(disk.file("b.img"), img2);
    Emulator emu({disk.file("a.img"), disk.file("b.img")}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string& bytes = t % 2 == 0 ? img : img2;
            const std::string path = disk.file(t % 2 == 0 ? "a.img" : "b.img");
            for (int round = 0; round < 5; ++round) {
                // The scan opens and closes nodes and real files while the
                // other threads do the same.
                int fd = DigestQuery::openSGbySD(path.c_str());
                if (fd < 0) {
                    ++wrong;
                    continue;
                }
                for (DWORD k = 0; k < 10; ++k) {
                    DWORD sector = static_cast<DWORD>(t * 100 + round * 10) + k;
                    std::vector<BYTE> reply = exchange(driver, fd, digestRequest(0x00, sector, 2));
                    if (reply.size() != 52 || resultOf(reply) != 0 ||
                        std::vector<BYTE>(reply.begin() + 36, reply.end()) != md5(bytes, sector * 512, 1024))
                        ++wrong;
                }
                // Read-ahead windows of 64 KiB in order, each connection's
                // own, then one back: each thread's next window is read
                // ahead while the others' are.
                for (DWORD k = 0; k < 6; ++k) {
                    const DWORD sector = (k < 5 ? static_cast<DWORD>(t + round + k) % 16 : 0) * 128;
                    std::vector<BYTE> reply = exchange(driver, fd, digestRequest(0x87, sector, 128));
                    if (reply.size() != 2084 || resultOf(reply) != 0) {
                        ++wrong;
                        continue;
                    }
                    for (int i = 0; i < 128; ++i) {
                        if (std::vector<BYTE>(reply.begin() + 36 + 16 * i, reply.begin() + 52 + 16 * i) !=
                            md5(bytes, (sector + i) * 512, 512))
                            ++wrong;
                    }
                }
                driver.close(fd);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // The emulator served those threads' connections on threads of its own:
    // it stops cleanly and reported nothing (a sanitizer's report included).
    int status = emu.child().stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(emu.errPath()), "");
}

// ---- The emulator's command line -----------------------------------------

TEST_F(StorageEmu, SecondEmulatorIsRefusedAndAStaleSocketIsReplaced)
{
    makeImage("a.img", 65536, 18);
    // Ready: it printed its ready line.
    Emulator first({dir.file("a.img")}, {}, dir.path());
    ASSERT_TRUE(first.ok());

    RunResult second = runProgram("tvxStorageEmu", {"--export", dir.file("a.img")}, milliseconds(5000));
    ASSERT_NE(second.exitCode, -1) << "the second emulator did not exit";
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("already answers"), std::string::npos);
    int fd = DigestQuery::openSGbySD(dir.file("a.img").c_str());
    EXPECT_GE(fd, 0) << "the first emulator still answers";
    driver.close(fd);

    // SIGTERM removes the name; a name left by a killed emulator is stale.
    first.child().stop();
    EXPECT_NE(access(kEmuSocket, F_OK), 0);
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kEmuSocket);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(s);
    Emulator third({dir.file("a.img")}, {}, dir.path());
    EXPECT_TRUE(third.ok());
    fd = DigestQuery::openSGbySD(dir.file("a.img").c_str());
    EXPECT_GE(fd, 0) << readFile(third.errPath());
    driver.close(fd);
}

TEST_F(StorageEmu, CommandLineErrorsAndHelp)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* text;  // in stdout (status 0) or stderr
    };
    const Case cases[] = {
        {{"--help"}, 0, "--stall-after N"},
        {{}, 2, "at least one --export"},
        {{"--export", "/nonexistent/disk.img"}, 1, "/nonexistent/disk.img"},
        {{"--export", "/tmp"}, 1, "neither a regular file nor a block device"},
        {{"--export", "/dev/null", "--fail-every", "0"}, 2, "--fail-every"},
        {{"--export", "/dev/null", "--digest-threads", "0"}, 2, "--digest-threads"},
        {{"--export", "/dev/null", "--digest-threads", "65"}, 2, "--digest-threads"},
        {{"--export", "/dev/null", "--first-node", "31", "--export", "/dev/null"}, 2, "/dev/sg31"},
        {{"--export", "/dev/null", "--bogus"}, 2, "--bogus"},
    };
    for (const Case& c : cases) {
        RunResult r = runProgram("tvxStorageEmu", c.args, milliseconds(5000));
        ASSERT_NE(r.exitCode, -1) << c.text;
        EXPECT_EQ(r.exitCode, c.status) << c.text;
        EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.text), std::string::npos) << c.text;
    }
    EXPECT_NE(access(kEmuSocket, F_OK), 0) << "no run left a socket behind";
}

}  // namespace
