// The multi-block digest against OpenSSL's MD5, on every lane unit this
// processor runs: every tail length of a 64-byte chunk, lengths of several
// chunks, passes that are full, partly filled and more than one, blocks of
// different lengths side by side, and blocks that lie in separate buffers,
// also farther apart than a 32-bit offset reaches.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>

#include <random>
#include <string>
#include <vector>

#include "LaneMd5.h"

namespace {

std::vector<BYTE> openSslMd5(const BYTE* data, size_t len)
{
    std::vector<BYTE> d(16);
    static const BYTE kNothing = 0;
    EVP_Digest(len > 0 ? data : &kNothing, len, d.data(), nullptr, EVP_md5(), nullptr);
    return d;
}

// The lane units this processor runs (md5UseLaneWidth refuses the others).
std::vector<unsigned> runnableWidths()
{
    std::vector<unsigned> widths;
    for (unsigned w : {4u, 8u, 16u})
        if (md5UseLaneWidth(w)) widths.push_back(w);
    md5UseLaneWidth(0);
    return widths;
}

// Restores the processor's own choice after a test that forced one.
struct LaneWidthGuard {
    ~LaneWidthGuard() { md5UseLaneWidth(0); }
};

// Each block in its own allocation, at an odd offset into it.
struct Blocks {
    std::vector<std::vector<BYTE>> storage;
    std::vector<const BYTE*> at;
    std::vector<size_t> len;

    void add(size_t n, std::mt19937* rng)
    {
        storage.emplace_back(n + 3);
        for (BYTE& b : storage.back()) b = static_cast<BYTE>((*rng)());
        at.push_back(storage.back().data() + 3);
        len.push_back(n);
    }
};

void expectEqualsOpenSsl(const std::vector<const BYTE*>& at, const std::vector<size_t>& len)
{
    std::vector<BYTE> out(16 * at.size());
    md5Blocks(at.data(), len.data(), at.size(), out.data());
    for (size_t k = 0; k < at.size(); ++k) {
        ASSERT_EQ(openSslMd5(at[k], len[k]), std::vector<BYTE>(&out[16 * k], &out[16 * k] + 16))
            << "block " << k << " of " << at.size() << ", " << len[k] << " bytes";
    }
}

TEST(LaneMd5, EveryUnitEqualsOpenSslMd5)
{
    const std::vector<unsigned> widths = runnableWidths();
    ASSERT_FALSE(widths.empty()) << "no lane unit runs here";
    LaneWidthGuard guard;
    std::mt19937 rng(11);
    for (unsigned w : widths) {
        ASSERT_TRUE(md5UseLaneWidth(w));
        ASSERT_EQ(md5LaneWidth(), w);
        SCOPED_TRACE(std::to_string(w) + " lanes");

        // Every length from 0 to three chunks and a tail, each alone (the
        // single-block path) and as a pass of blocks of one length.
        for (size_t len = 0; len <= 200; ++len) {
            for (size_t count : {size_t{1}, size_t{w} + 1}) {
                SCOPED_TRACE(std::to_string(count) + " blocks of " + std::to_string(len) + " bytes");
                Blocks b;
                for (size_t k = 0; k < count; ++k) b.add(len, &rng);
                expectEqualsOpenSsl(b.at, b.len);
            }
        }

        // Counts that leave a pass partly filled, fill one or two vectors
        // exactly, or need more than one pass; the lengths differ from
        // block to block (from empty to several chunks, any tail).
        for (size_t count : {size_t{2}, size_t{w - 1}, size_t{w}, size_t{2 * w}, size_t{2 * w + 1},
                             size_t{5 * w + 3}}) {
            SCOPED_TRACE(std::to_string(count) + " blocks of different lengths");
            Blocks b;
            for (size_t k = 0; k < count; ++k) b.add(rng() % 700, &rng);
            expectEqualsOpenSsl(b.at, b.len);
        }

        // The usual case: blocks of the block size and one short last block.
        Blocks b;
        for (size_t k = 0; k < 2 * w + 2; ++k) b.add(65536, &rng);
        b.add(65536 - 1000 + 7, &rng);
        expectEqualsOpenSsl(b.at, b.len);
    }
}

// Blocks more than 4 GiB apart in the address space (small heap
// allocations and a mapping of their own, side by side in the lanes): a unit
// that addressed its lanes by 32-bit offsets from one of them would read the
// wrong bytes.
TEST(LaneMd5, BlocksFarApartInMemory)
{
    const size_t kBlock = 20000;
    const size_t kBlocks = 40;
    void* map = mmap(nullptr, kBlock * kBlocks, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    BYTE* mapped = static_cast<BYTE*>(map);
    std::mt19937 rng(5);
    Blocks heap;
    std::vector<const BYTE*> at;
    std::vector<size_t> len;
    for (size_t k = 0; k < kBlocks; ++k) {
        if (k % 2 == 0) {
            for (size_t i = 0; i < kBlock; ++i) mapped[k * kBlock + i] = static_cast<BYTE>(rng());
            at.push_back(mapped + k * kBlock + k);
            len.push_back(kBlock - k);
        } else {
            heap.add(kBlock - 3 * k, &rng);
            at.push_back(heap.at.back());
            len.push_back(heap.len.back());
        }
    }
    const uintptr_t a = reinterpret_cast<uintptr_t>(mapped), b = reinterpret_cast<uintptr_t>(heap.at[0]);
    ASSERT_GT(a > b ? a - b : b - a, uintptr_t{1} << 32) << "the heap and the mapping lie close together";

    LaneWidthGuard guard;
    for (unsigned w : runnableWidths()) {
        SCOPED_TRACE(std::to_string(w) + " lanes");
        ASSERT_TRUE(md5UseLaneWidth(w));
        expectEqualsOpenSsl(at, len);
    }
    munmap(map, kBlock * kBlocks);
}

}  // namespace
