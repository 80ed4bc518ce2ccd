// tvxScsiTarget's ring and disk on the host, without a kernel: a ring laid out
// as the kernel's userspace backstore lays it (mailbox, command entries with
// their iov arrays and command blocks, PAD entries at the ring's end, a data
// area), a socket pair standing for the uio device, and the real disk layers
// over an image file. The guest's cases (tests/kernel/target-cases.sh) run
// the same code against the real kernel.
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FaultDisk.h"
#include "ImageDisk.h"
#include "Medium.h"
#include "Options.h"
#include "TcmuAbi.h"
#include "TcmuRing.h"

using namespace scsitarget;

namespace {

const size_t kImageBytes = 1 << 20;

// An image of 1 MiB whose every byte is known, opened as the target opens it.
struct Image {
    std::string path = "/tmp/scsi-target-test.img";
    std::vector<BYTE> bytes;
    FileMedium medium;

    Image()
    {
        bytes.resize(kImageBytes);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i * 2654435761u >> 11);
        int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        std::string error;
        EXPECT_TRUE(medium.open(path, &error)) << error;
    }
    ~Image() { ::unlink(path.c_str()); }
};

template <typename T>
T get(const BYTE* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
void put(BYTE* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// What the kernel reads back from a ring entry the tail has passed.
struct Completion {
    uint16_t cmdId;
    BYTE status;
    BYTE uflags;
    uint32_t readLen;
    BYTE senseKey, asc;
};

// The kernel's side of one disk's ring.
class FakeKernel {
public:
    static const uint32_t kRingOff = 128;
    static const uint32_t kDataSize = 256 << 10;

    // A ring of `ringSize` bytes; `outOfOrder` offers out-of-order answers.
    FakeKernel(uint32_t ringSize, bool outOfOrder) : ringSize_(ringSize)
    {
        map_.assign(kRingOff + ringSize + kDataSize, 0);
        put<uint16_t>(&map_[0], static_cast<uint16_t>(tcmuAbi.mailboxVersion));
        put<uint16_t>(&map_[tcmuAbi.flagsAt],
                      static_cast<uint16_t>(tcmuAbi.flagReadLen | (outOfOrder ? tcmuAbi.flagOutOfOrder : 0)));
        put<uint32_t>(&map_[tcmuAbi.cmdrOffAt], kRingOff);
        put<uint32_t>(&map_[tcmuAbi.cmdrSizeAt], ringSize);
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    }
    ~FakeKernel()
    {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    BYTE* map() { return map_.data(); }
    size_t mapSize() const { return map_.size(); }
    int uioFd() const { return fds_[0]; }
    BYTE* data(uint32_t at) { return &map_[kRingOff + ringSize_ + at]; }

    // Puts a command into the ring as the kernel does (a PAD first when it
    // does not fit before the end): its data buffer is `dataLen` bytes at
    // `dataAt` in the data area, as one iov entry. Returns its id.
    uint16_t queue(const std::vector<BYTE>& cdb, uint32_t dataAt, uint32_t dataLen)
    {
        const uint32_t iovs = dataLen > 0 ? 1 : 0;
        uint32_t base = std::max<uint32_t>(tcmuAbi.iovAt + iovs * tcmuAbi.iovSize, tcmuAbi.entrySize);
        base = (base + 7) / 8 * 8;
        const uint32_t size = base + static_cast<uint32_t>((cdb.size() + 7) / 8 * 8);
        if (head_ + size > ringSize_) {
            put<uint32_t>(ring(head_), (ringSize_ - head_) | tcmuAbi.opPad);
            head_ = 0;
        }
        BYTE* e = ring(head_);
        std::memset(e, 0, size);
        const uint16_t id = nextId_++;
        put<uint32_t>(e, size | tcmuAbi.opCmd);
        put<uint16_t>(e + tcmuAbi.cmdIdAt, id);
        put<uint32_t>(e + tcmuAbi.iovCntAt, iovs);
        put<uint64_t>(e + tcmuAbi.cdbOffAt, kRingOff + head_ + base);
        if (iovs > 0) {
            put<uint64_t>(e + tcmuAbi.iovAt, kRingOff + ringSize_ + dataAt);
            put<uint64_t>(e + tcmuAbi.iovAt + 8, dataLen);
        }
        std::memcpy(e + base, cdb.data(), cdb.size());
        head_ = (head_ + size) % ringSize_;
        __atomic_store_n(reinterpret_cast<uint32_t*>(&map_[tcmuAbi.headAt]), head_, __ATOMIC_RELEASE);
        return id;
    }
    // Raises the uio event.
    void raise()
    {
        uint32_t one = 1;
        EXPECT_EQ(::write(fds_[1], &one, 4), 4);
    }
    // Waits up to `ms` for the handler's 4-byte write and collects the
    // answers of the entries its tail passed, in ring order.
    bool collect(std::vector<Completion>* out, int ms = 5000)
    {
        pollfd p{fds_[1], POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return false;
        uint32_t word;
        EXPECT_EQ(::read(fds_[1], &word, 4), 4);
        const uint32_t tail = __atomic_load_n(reinterpret_cast<uint32_t*>(&map_[tcmuAbi.tailAt]), __ATOMIC_ACQUIRE);
        while (cleaned_ != tail) {
            const BYTE* e = ring(cleaned_);
            const uint32_t lenOp = get<uint32_t>(e);
            if ((lenOp & tcmuAbi.opMask) == tcmuAbi.opCmd) {
                const BYTE* sense = e + tcmuAbi.senseAt;
                out->push_back(Completion{get<uint16_t>(e + tcmuAbi.cmdIdAt), e[tcmuAbi.statusAt], e[tcmuAbi.uflagsAt],
                                          get<uint32_t>(e + tcmuAbi.readLenAt), static_cast<BYTE>(sense[2] & 0x0F),
                                          sense[12]});
            }
            cleaned_ = (cleaned_ + (lenOp & ~tcmuAbi.opMask)) % ringSize_;
        }
        return true;
    }
private:
    BYTE* ring(uint32_t at) { return &map_[kRingOff + at]; }

    std::vector<BYTE> map_;
    uint32_t ringSize_;
    uint32_t head_ = 0;
    uint32_t cleaned_ = 0;
    uint16_t nextId_ = 1;
    int fds_[2];
};

std::vector<BYTE> read10(uint32_t lba, uint16_t blocks)
{
    return {0x28, 0, BYTE(lba >> 24), BYTE(lba >> 16), BYTE(lba >> 8), BYTE(lba), 0, BYTE(blocks >> 8), BYTE(blocks), 0};
}
std::vector<BYTE> write10(uint32_t lba, uint16_t blocks)
{
    std::vector<BYTE> c = read10(lba, blocks);
    c[0] = 0x2A;
    return c;
}
// The digest command for the window of 128 blocks of `spb` sectors from `sector`.
std::vector<BYTE> digestCdb(uint32_t sector, uint16_t spb)
{
    uint16_t window = static_cast<uint16_t>(spb * 128);
    return {0x3C, 0x01, BYTE(sector >> 24), BYTE(sector >> 16), BYTE(sector >> 8), BYTE(sector), 0x87,
            BYTE(window >> 8), BYTE(window), 0};
}

std::vector<BYTE> md5(const BYTE* data, size_t len)
{
    std::vector<BYTE> out(16);
    EVP_Digest(data, len, out.data(), nullptr, EVP_md5(), nullptr);
    return out;
}

// Serves `kernel`'s ring on its own thread for the test's lifetime.
struct Served {
    TcmuRing ring;
    std::thread thread;
    Served(FakeKernel& kernel, ScsiDisk& disk) : ring(kernel.map(), kernel.mapSize(), kernel.uioFd(), disk)
    {
        std::string error;
        EXPECT_TRUE(ring.open(&error)) << error;
        thread = std::thread([this] {
            std::string error;
            EXPECT_TRUE(ring.serve(&error)) << error;
        });
    }
    ~Served()
    {
        ring.stop();
        thread.join();
    }
};

}  // namespace

// Many reads and writes through a ring too small for them: PAD entries at
// its end are passed, every answer lands in its own command's entry, and the
// data is the image's (written blocks read back).
TEST(ScsiTargetRing, WrapsWithPadsAndAnswersInOrder)
{
    Image image;
    ImageDisk disk(image.medium, "TEST");
    FakeKernel kernel(1000, false);  // 7 entries of 128 bytes, then a PAD of 104
    Served served(kernel, disk);

    for (uint32_t round = 0; round < 12; ++round) {
        std::vector<uint16_t> ids;
        // Three commands per event: a write of block 2*round from the data
        // area, a read of it back, and a read of an untouched block.
        std::memset(kernel.data(0), static_cast<int>(0xA0 + round), 512);
        ids.push_back(kernel.queue(write10(2 * round, 1), 0, 512));
        ids.push_back(kernel.queue(read10(2 * round, 1), 4096, 512));
        ids.push_back(kernel.queue(read10(2 * round + 1, 1), 8192, 512));
        kernel.raise();
        std::vector<Completion> got;
        while (got.size() < 3) ASSERT_TRUE(kernel.collect(&got)) << "round " << round;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(got[i].cmdId, ids[i]);
            EXPECT_EQ(got[i].status, 0);
            EXPECT_EQ(got[i].uflags, 0);
        }
        EXPECT_EQ(std::vector<BYTE>(kernel.data(4096), kernel.data(4096) + 512), std::vector<BYTE>(512, BYTE(0xA0 + round)));
        EXPECT_EQ(0, std::memcmp(kernel.data(8192), &image.bytes[(2 * round + 1) * 512], 512));
    }
}

// A held digest command keeps only itself waiting when the kernel takes
// answers out of order: the read queued behind it is answered in its entry,
// and the held one is answered, with its digests, when the target releases
// it. In ring order it holds the read too.
TEST(ScsiTargetRing, HeldDigestCommand)
{
    for (bool outOfOrder : {true, false}) {
        SCOPED_TRACE(outOfOrder ? "out of order" : "in order");
        Image image;
        ImageDisk disk(image.medium, "TEST");
        DigestFaults faults;
        faults.stallAt = 1;
        FaultDisk held(disk, faults, [](const std::string&) {});
        FakeKernel kernel(4096, outOfOrder);
        Served served(kernel, held);

        const uint16_t digest = kernel.queue(digestCdb(0, 8), 0, 2048);
        const uint16_t read = kernel.queue(read10(5, 1), 4096, 512);
        kernel.raise();
        std::vector<Completion> got;
        if (outOfOrder) {
            ASSERT_TRUE(kernel.collect(&got));
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].cmdId, read);  // in the digest command's entry
            EXPECT_EQ(0, std::memcmp(kernel.data(4096), &image.bytes[5 * 512], 512));
        } else {
            EXPECT_FALSE(kernel.collect(&got, 300));
        }
        served.ring.releaseHeld();
        while (got.size() < 2) ASSERT_TRUE(kernel.collect(&got));
        EXPECT_EQ(got[outOfOrder ? 1 : 0].cmdId, digest);
        EXPECT_EQ(got[outOfOrder ? 0 : 1].cmdId, read);
        EXPECT_EQ(got[0].status, 0);
        EXPECT_EQ(got[1].status, 0);
        // Block 3 of the window: sectors 24 to 31.
        EXPECT_EQ(std::vector<BYTE>(kernel.data(3 * 16), kernel.data(4 * 16)), md5(&image.bytes[24 * 512], 8 * 512));
    }
}

// --stall-after 1: the first digest command is answered, the later ones are
// held (the read behind them is not) until the stall ends; then the held
// ones are answered and the next goes out at once.
TEST(ScsiTargetRing, StallAfterHoldsDigestCommandsUntilTheStallEnds)
{
    Image image;
    ImageDisk disk(image.medium, "TEST");
    DigestFaults faults;
    faults.stallAfter = 1;
    std::mutex notesMutex;
    std::vector<std::string> notes;
    FaultDisk stalled(disk, faults, [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(notesMutex);
        notes.push_back(line);
    });
    FakeKernel kernel(4096, true);
    Served served(kernel, stalled);

    std::vector<Completion> got;
    const uint16_t first = kernel.queue(digestCdb(0, 8), 0, 2048);
    kernel.raise();
    ASSERT_TRUE(kernel.collect(&got));
    const uint16_t second = kernel.queue(digestCdb(0, 8), 0, 2048);
    const uint16_t third = kernel.queue(digestCdb(1024, 8), 4096, 2048);
    const uint16_t read = kernel.queue(read10(5, 1), 8192, 512);
    kernel.raise();
    while (got.size() < 2) ASSERT_TRUE(kernel.collect(&got));
    EXPECT_FALSE(kernel.collect(&got, 300)) << "a held digest command was answered";
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].cmdId, first);
    EXPECT_EQ(got[1].cmdId, read);

    stalled.endStall();
    served.ring.releaseHeld();
    while (got.size() < 4) ASSERT_TRUE(kernel.collect(&got));
    EXPECT_EQ(std::set<uint16_t>({got[2].cmdId, got[3].cmdId}), std::set<uint16_t>({second, third}));
    const uint16_t fourth = kernel.queue(digestCdb(0, 8), 0, 2048);
    kernel.raise();
    ASSERT_TRUE(kernel.collect(&got, 2000)) << "a digest command after the stall was held";
    EXPECT_EQ(got.back().cmdId, fourth);
    for (const Completion& c : got) EXPECT_EQ(c.status, 0);

    std::lock_guard<std::mutex> lock(notesMutex);
    EXPECT_EQ(notes, std::vector<std::string>({"digest command 2: held until SIGUSR1",
                                               "digest command 3: held until SIGUSR1"}));
}

// A delayed digest answer goes out when it is due, and the read queued
// behind it does not wait for it.
TEST(ScsiTargetRing, DelayedDigestAnswer)
{
    Image image;
    ImageDisk disk(image.medium, "TEST");
    DigestFaults faults;
    faults.delayMs = 300;
    FaultDisk slow(disk, faults, [](const std::string&) {});
    FakeKernel kernel(4096, true);
    Served served(kernel, slow);

    const auto start = std::chrono::steady_clock::now();
    const uint16_t digest = kernel.queue(digestCdb(0, 8), 0, 2048);
    const uint16_t read = kernel.queue(read10(5, 1), 4096, 512);
    kernel.raise();
    std::vector<Completion> got;
    ASSERT_TRUE(kernel.collect(&got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cmdId, read);
    ASSERT_TRUE(kernel.collect(&got));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].cmdId, digest);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

// Data-in shorter than the buffer is reported with the read length; a
// refused or failed command and a write are not.
TEST(ScsiTargetRing, ReadLengthOfShortDataIn)
{
    Image image;
    ImageDisk disk(image.medium, "TEST");
    DigestFaults faults;
    faults.shortAt = 1;
    FaultDisk cut(disk, faults, [](const std::string&) {});
    FakeKernel kernel(4096, true);
    Served served(kernel, cut);

    const BYTE flag = static_cast<BYTE>(tcmuAbi.uflagReadLen);
    struct Row {
        std::vector<BYTE> cdb;
        uint32_t dataLen;
        BYTE status, uflags;
        uint32_t readLen;
    } rows[] = {
        {digestCdb(0, 8), 2048, 0, flag, 1024},                 // digest command 1, cut to half
        {digestCdb(0, 8), 2048, 0, 0, 0},                       // command 2, whole
        {{0x12, 0, 0, 0, 255, 0}, 255, 0, flag, 36},            // standard INQUIRY
        {{0x12, 1, 0x80, 0, 255, 0}, 255, 0, flag, 8},          // unit serial number "TEST"
        {write10(9, 1), 512, 0, 0, 0},                          // data-out
        {{0x12, 1, 0x99, 0, 255, 0}, 255, 2, 0, 0},             // an unknown page
        {digestCdb(2048 * 8, 1), 2048, 2, 0, 0},                // past the disk's end
    };
    std::vector<uint16_t> ids;
    for (const Row& r : rows) ids.push_back(kernel.queue(r.cdb, static_cast<uint32_t>(ids.size()) * 4096, r.dataLen));
    kernel.raise();
    std::vector<Completion> got;
    while (got.size() < ids.size()) ASSERT_TRUE(kernel.collect(&got));
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].cmdId, ids[i]);
        EXPECT_EQ(got[i].status, rows[i].status);
        EXPECT_EQ(got[i].uflags, rows[i].uflags);
        EXPECT_EQ(got[i].readLen, rows[i].readLen);
    }
}

// The disk's refusals: status CHECK CONDITION with fixed-format sense, no
// INFORMATION field (byte 0 is 70h, the VALID bit clear).
TEST(ScsiTargetDisk, Refusals)
{
    Image image;
    BadSectors bad(image.medium, 100, 107);
    ImageDisk disk(bad, "TEST");
    struct Row {
        const char* what;
        std::vector<BYTE> cdb;
        BYTE key, asc;
    } rows[] = {
        {"REPORT SUPPORTED OPERATION CODES", {0xA3, 0x0C, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}, 0x05, 0x20},
        {"READ(6)", {0x08, 0, 0, 0, 1, 0}, 0x05, 0x20},
        {"READ(10) past the end", read10(2047, 2), 0x05, 0x21},
        {"READ(16) past the end", {0x88, 0, 0, 0, 0, 0, 0, 0, 0x08, 0, 0, 0, 0, 1, 0, 0}, 0x05, 0x21},
        {"MODE SENSE(6) saved values", {0x1A, 0, 0xC8, 0, 255, 0}, 0x05, 0x39},
        {"MODE SENSE(6) page 1Ch", {0x1A, 0, 0x1C, 0, 255, 0}, 0x05, 0x24},
        {"INQUIRY page code without EVPD", {0x12, 0, 0x80, 0, 255, 0}, 0x05, 0x24},
        {"READ BUFFER in another mode", {0x3C, 0x02, 0, 0, 0, 0, 0x87, 0x04, 0, 0}, 0x05, 0x24},
        {"READ(10) over a bad sector", read10(96, 8), 0x03, 0x11},
        {"digest window over a bad sector", digestCdb(0, 1), 0x03, 0x11},
    };
    std::vector<BYTE> buffer(4096);
    DataSegment segment{buffer.data(), buffer.size()};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ScsiCommand c{r.cdb.data(), r.cdb.size(), &segment, 1, buffer.size()};
        ScsiResponse rsp;
        disk.execute(c, &rsp);
        EXPECT_EQ(rsp.status, 0x02);
        EXPECT_EQ(rsp.sense[0], 0x70);
        EXPECT_EQ(rsp.sense[2], r.key);
        EXPECT_EQ(rsp.sense[12], r.asc);
        EXPECT_FALSE(rsp.dataInSent);
    }
    // The sectors before the bad ones still read.
    std::vector<BYTE> cdb = read10(92, 8);
    ScsiCommand c{cdb.data(), cdb.size(), &segment, 1, 8 * 512};
    ScsiResponse rsp;
    disk.execute(c, &rsp);
    EXPECT_EQ(rsp.status, 0);
    EXPECT_EQ(rsp.dataIn, 8u * 512);
    EXPECT_EQ(0, std::memcmp(buffer.data(), &image.bytes[92 * 512], 8 * 512));
}

// The fault options' words are the storage emulator's: "-at N" names the Nth
// digest command (from 1, so 0 is no command), "-after N" every command after
// the first N (0: all of them).
TEST(ScsiTargetOptions, FaultWords)
{
    struct Row {
        const char* option;
        const char* value;
        bool ok;
        long long DigestFaults::*field;
        long long expected;
    } rows[] = {
        {"--stall-after", "0", true, &DigestFaults::stallAfter, 0},
        {"--stall-after", "2", true, &DigestFaults::stallAfter, 2},
        {"--stall-at", "1", true, &DigestFaults::stallAt, 1},
        {"--stall-at", "0", false, nullptr, 0},
        {"--refuse-after", "0", true, &DigestFaults::refuseAfter, 0},
        {"--unit-attention-at", "3", true, &DigestFaults::unitAttentionAt, 3},
        {"--unit-attention-at", "0", false, nullptr, 0},
        {"--short-at", "3", true, &DigestFaults::shortAt, 3},
        {"--short-at", "0", false, nullptr, 0},
        {"--stall-after", "x", false, nullptr, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.option) + " " + r.value);
        std::vector<std::string> args = {"tvxScsiTarget", "--export", "/tmp/x.img", r.option, r.value};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        Options o;
        std::string error;
        ASSERT_EQ(parseOptions(static_cast<int>(argv.size()), argv.data(), &o, &error), r.ok) << error;
        if (!r.ok) continue;
        EXPECT_EQ(o.faults.*r.field, r.expected);
        // Every other fault stays off.
        DigestFaults alone;
        alone.*r.field = r.expected;
        for (long long DigestFaults::*f : {&DigestFaults::stallAfter, &DigestFaults::stallAt, &DigestFaults::refuseAfter,
                                           &DigestFaults::unitAttentionAt, &DigestFaults::shortAt}) {
            EXPECT_EQ(o.faults.*f, alone.*f);
        }
    }
}

// --serial-id fixes what the serial numbers are made of, so that a disk is
// the same disk at the next run of the target; without it they are made of
// the process id.
TEST(ScsiTargetOptions, SerialId)
{
    struct Row {
        const char* value;  // nullptr: the option not given
        bool ok;
        long long id;
    } rows[] = {
        {nullptr, true, -1}, {"0", true, 0}, {"1", true, 1}, {"16777215", true, 16777215},
        {"16777216", false, 0}, {"-1", false, 0}, {"x", false, 0}, {"", false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.value ? r.value : "(none)");
        std::vector<std::string> args = {"tvxScsiTarget", "--export", "/tmp/x.img"};
        if (r.value) {
            args.push_back("--serial-id");
            args.push_back(r.value);
        }
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        Options o;
        std::string error;
        ASSERT_EQ(parseOptions(static_cast<int>(argv.size()), argv.data(), &o, &error), r.ok) << error;
        if (r.ok) {
            EXPECT_EQ(o.serialId, r.id);
        }
    }
    EXPECT_EQ(diskSerial(1, 0), "TVX00000100");
    EXPECT_EQ(diskSerial(0xABCDEF, 7), "TVXABCDEF07");
}
