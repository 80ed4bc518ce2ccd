// The digest server's window cut into parts that are read in order and
// digested on the threads of a pool as each has been read: every digest is
// the one of its block's bytes on the disk, whatever the thread count and
// wherever the disk ends; a part whose read fails fails the command; and
// the pool does every part of every call exactly once when many callers
// share it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "DigestPool.h"
#include "DigestServer.h"
#include "support/Harness.h"

using namespace storageemu;

namespace {

// A disk in memory; reads of [badFrom, badTo) fail. read() may be called on
// a thread of the pool.
class MemoryMedium : public DigestMedium {
public:
    explicit MemoryMedium(std::string bytes) : bytes_(std::move(bytes)) {}
    bool size(QWORD* bytes) override
    {
        *bytes = bytes_.size();
        return true;
    }
    QWORD read(BYTE* data, QWORD len, QWORD offset) override
    {
        ++reads;
        if (offset < badTo && offset + len > badFrom) return 0;
        const QWORD n = offset < bytes_.size() ? std::min<QWORD>(len, bytes_.size() - offset) : 0;
        std::copy(bytes_.data() + offset, bytes_.data() + offset + n, data);
        return n;
    }
    void windowDone(QWORD offset, QWORD len) override
    {
        ++windows;
        doneOffset = offset;
        doneLength = len;
    }

    QWORD badFrom = 0, badTo = 0;
    std::atomic<int> reads{0};
    int windows = 0;
    QWORD doneOffset = 0, doneLength = 0;

private:
    std::string bytes_;
};

std::vector<BYTE> md5(const std::string& bytes, QWORD offset, QWORD len)
{
    std::vector<BYTE> d(16);
    const QWORD n = offset < bytes.size() ? std::min<QWORD>(len, bytes.size() - offset) : 0;
    EVP_Digest(bytes.data() + (n > 0 ? offset : 0), n, d.data(), nullptr, EVP_md5(), nullptr);
    return d;
}

DigestCdb readAhead(DWORD startSector, DWORD sectorsPerBlock)
{
    DigestCdb cdb;
    cdb.fault = CdbFault::None;
    cdb.form = Form::ReadAhead;
    cdb.blocks = kReadAheadBlocks;
    cdb.startSector = startSector;
    cdb.sectorsPerBlock = sectorsPerBlock;
    return cdb;
}

TEST(DigestServerTest, WindowInPartsGivesEveryBlocksDigest)
{
    // 1000 sectors and 300 bytes.
    const std::string disk = tvxtest::randomBytes(1000 * 512 + 300, 21);
    struct Window {
        const char* name;
        DWORD start, sectorsPerBlock;
    };
    const Window windows[] = {
        {"wholly on the disk", 3, 7},
        {"one-sector blocks", 0, 1},
        {"the end inside the first part's blocks", 990, 2},
        {"the end in the middle of the window", 500, 8},
        {"the end inside the last block", 1000 - 127 * 2 - 1, 2},
        {"only the last, partial sector on the disk", 1000, 4},
    };
    std::vector<BYTE> out(kMaxDigestData);
    std::vector<BYTE> scratch;
    for (unsigned threads : {1u, 2u, 3u, 5u, 16u}) {
        DigestPool pool(threads);
        for (const Window& w : windows) {
            SCOPED_TRACE(std::string(w.name) + ", " + std::to_string(threads) + " threads");
            MemoryMedium medium(disk);
            DigestOutcome o = digestWindow(readAhead(w.start, w.sectorsPerBlock), medium, &scratch, out.data(), &pool);
            ASSERT_EQ(o.status, kStatusGood);
            ASSERT_EQ(o.dataLength, kMaxDigestData);
            const QWORD blockBytes = static_cast<QWORD>(w.sectorsPerBlock) * 512;
            for (DWORD i = 0; i < kReadAheadBlocks; ++i) {
                std::vector<BYTE> got(out.begin() + i * 16, out.begin() + i * 16 + 16);
                ASSERT_EQ(got, md5(disk, static_cast<QWORD>(w.start) * 512 + i * blockBytes, blockBytes))
                    << "block " << i;
            }
            const QWORD first = static_cast<QWORD>(w.start) * 512;
            EXPECT_EQ(medium.windows, 1);
            EXPECT_EQ(medium.doneOffset, first);
            EXPECT_EQ(medium.doneLength, std::min<QWORD>(blockBytes * kReadAheadBlocks, disk.size() - first));
        }
    }
}

TEST(DigestServerTest, PartWhoseReadFailsFailsTheCommand)
{
    const std::string disk = tvxtest::randomBytes(4 << 20, 22);
    std::vector<BYTE> out(kMaxDigestData);
    std::vector<BYTE> scratch;
    DigestPool pool(4);
    // Windows of 128 x 16 KiB = 2 MiB from byte 0: a bad range in the first
    // part, in the last, and beyond the window.
    struct Case {
        QWORD badFrom;
        BYTE status;
        int reads;  // the parts are read in order, none after a failed one
    };
    for (const Case& c : {Case{4096, kStatusCheckCondition, 1}, Case{(2 << 20) - 512, kStatusCheckCondition, 4},
                          Case{3 << 20, kStatusGood, 4}}) {
        SCOPED_TRACE(c.badFrom);
        MemoryMedium medium(disk);
        medium.badFrom = c.badFrom;
        medium.badTo = c.badFrom + 512;
        DigestOutcome o = digestWindow(readAhead(0, 32), medium, &scratch, out.data(), &pool);
        EXPECT_EQ(o.status, c.status);
        if (c.status != kStatusGood) {
            EXPECT_EQ(o.sense.key, kUnrecoveredRead.key);
            EXPECT_EQ(o.dataLength, 0u);
        }
        EXPECT_EQ(medium.reads.load(), c.reads);
        EXPECT_EQ(medium.windows, 1) << "the window is released after a failed read too";
    }
}

// Several callers at once, each with its own number of parts, on a pool with
// fewer helpers than parts: every part of every call runs once, and each
// call returns only after all of its parts have.
TEST(DigestServerTest, PoolRunsEveryPartOfConcurrentCallsOnce)
{
    DigestPool pool(3);
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (unsigned t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                const unsigned parts = 1 + (t + static_cast<unsigned>(round)) % 9;
                std::vector<std::atomic<int>> ran(parts);
                for (auto& r : ran) r = 0;
                pool.run(parts, [&](unsigned k) { ++ran[k]; });
                for (auto& r : ran)
                    if (r.load() != 1) ++wrong;
            }
        });
    }
    for (std::thread& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
