// Buffer and Exception: the empty buffer, the alignment of the data area on
// allocations placed at chosen addresses, the failed allocation, the message
// table, and the block digest against OpenSSL's MD5.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Buffer.h"
#include "Exception.h"
#include "support/Harness.h"

namespace {

// Installs an allocation hook for the life of the object and puts the
// default back afterwards. The hook records the size asked for and returns
// `result` (nullptr makes the allocation fail).
class AllocateHook {
public:
    explicit AllocateHook(void* result)
    {
        result_ = result;
        requested_ = 0;
        saved_ = Buffer::allocate;
        Buffer::allocate = &hook;
    }
    ~AllocateHook() { Buffer::allocate = saved_; }
    AllocateHook(const AllocateHook&) = delete;
    AllocateHook& operator=(const AllocateHook&) = delete;

    static std::size_t requested() { return requested_; }

private:
    static void* hook(std::size_t bytes)
    {
        requested_ = bytes;
        return result_;
    }
    static void* result_;
    static std::size_t requested_;
    void* (*saved_)(std::size_t);
};
void* AllocateHook::result_ = nullptr;
std::size_t AllocateHook::requested_ = 0;

// Where the hook places allocations: big enough for a 64 KiB block plus any
// alignment below tested, starting on a page boundary.
alignas(4096) BYTE arena[2 * 65536 + 8192];

std::uintptr_t address(const void* p)
{
    return reinterpret_cast<std::uintptr_t>(p);
}

std::string hexOf(const unsigned char* d, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

std::string md5Hex(const BYTE* data, std::size_t n)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLen = 0;
    if (EVP_Digest(data, n, out, &outLen, EVP_md5(), nullptr) != 1) {
        return "EVP_Digest failed";
    }
    return hexOf(out, outLen);
}

}  // namespace

TEST(BufferTest, WithoutDataAreaIsEmptyAndLinkedToItself)
{
    for (int msize : {0, -1}) {
        Buffer b(msize, 512);
        EXPECT_EQ(b.ctrlcode, Buffer::CTRLCODE_DATA);
        EXPECT_EQ(b.buffer, nullptr);
        EXPECT_EQ(b.start, nullptr);
        EXPECT_EQ(b.size, 0);
        EXPECT_EQ(b.length, 0);
        EXPECT_FALSE(b.dirty);
        EXPECT_EQ(b.prev, &b);
        EXPECT_EQ(b.next, &b);
        const BYTE zero[16] = {};
        EXPECT_EQ(std::memcmp(b.checksum, zero, 16), 0);
    }
}

// The data area starts at the smallest multiple of align strictly above the
// allocation, on the full address, for any align.
TEST(BufferTest, DataAreaStartsAtNextMultipleOfAlignAboveAllocation)
{
    const std::uintptr_t base = address(arena);
    struct Case {
        const char* name;
        std::size_t at;  // offset of the allocation in the arena
        int msize;
        int align;
        std::ptrdiff_t expected;  // start - buffer
    };
    const Case cases[] = {
        {"on a multiple of 512", 4096, 65536, 512, 512},
        {"16 past a multiple of 512", 4096 + 16, 65536, 512, 496},
        {"511 past a multiple of 512", 4096 + 511, 65536, 512, 1},
        {"align 1", 3, 100, 1, 1},
        {"align 3000, 7 past a multiple", (3000 - base % 3000 + 7) % 3000, 65536, 3000, 2993},
        {"align 3000, on a multiple", (3000 - base % 3000) % 3000, 65536, 3000, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BYTE* at = arena + c.at;
        AllocateHook hook(at);
        Buffer b(c.msize, c.align);
        EXPECT_EQ(AllocateHook::requested(), static_cast<std::size_t>(c.msize) + c.align);
        EXPECT_EQ(b.buffer, at);
        EXPECT_EQ(b.start - b.buffer, c.expected);
        EXPECT_EQ(address(b.start) % static_cast<unsigned>(c.align), 0u);
        EXPECT_EQ(b.size, c.msize);
        EXPECT_LE(b.start + b.size, at + c.msize + c.align);
        b.buffer = nullptr;  // the arena is not the buffer's to free
    }
}

// With the real allocator: the area is aligned, lies inside the allocation,
// and every byte of it can be written (ASan checks the bounds).
TEST(BufferTest, MallocedDataAreaIsAlignedAndWritable)
{
    for (int align : {512, 4096, 1000}) {
        SCOPED_TRACE(align);
        Buffer b(65536, align);
        ASSERT_NE(b.buffer, nullptr);
        EXPECT_EQ(address(b.start) % static_cast<unsigned>(align), 0u);
        EXPECT_GT(b.start, b.buffer);
        EXPECT_LE(b.start - b.buffer, align);
        std::memset(b.start, 0xA5, static_cast<std::size_t>(b.size));
    }
}

TEST(BufferTest, FailedAllocationThrowsUnknownException)
{
    AllocateHook hook(nullptr);
    try {
        std::unique_ptr<Buffer> b(new Buffer(65536, 512));
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.id(), 0xFFFFFFFFu);
        EXPECT_STREQ(e.what(), "Unknown exception");
    }
    EXPECT_EQ(AllocateHook::requested(), 65536u + 512u);
    // No data area asked for: the hook is not consulted and nothing throws.
    Buffer empty(0, 512);
    EXPECT_EQ(empty.buffer, nullptr);
}

TEST(ExceptionTest, WhatLooksTheIdUp)
{
    const struct {
        DWORD id;
        const char* text;
    } cases[] = {
        {0, "No exception"},
        {0x10001, "Failed to allcate memory"},
        {0x10002, "Failed to open file"},
        {7, "Unknown exception"},
        {0x10003, "Unknown exception"},
        {0xFFFFFFFF, "Unknown exception"},
    };
    for (const auto& c : cases) {
        const Exception e(c.id);
        EXPECT_EQ(e.id(), c.id);
        EXPECT_STREQ(e.what(), c.text) << std::hex << c.id;
        const Exception copy = e;
        EXPECT_EQ(copy.idnum, c.id);
    }
    EXPECT_EQ(Exception::messages[3].idnum, 0xFFFFFFFFu);
}

// Each digest covers exactly its buffer's `length` bytes at `start`: the
// buffers of one call have lengths across the 56- and 64-byte chunk edges,
// the bytes after `length` differ from buffer to buffer without changing
// the digest, and a buffer without a data area digests the empty message.
TEST(BufferTest, FillChecksumsIsMd5OfEachBuffersValidBytes)
{
    const std::string data = tvxtest::randomBytes(65536, 42);
    const int lengths[] = {0, 1, 55, 56, 63, 64, 65, 1000, 65535, 65536};
    std::vector<std::unique_ptr<Buffer>> owned;
    std::vector<Buffer*> nodes;
    for (int length : lengths) {
        owned.emplace_back(new Buffer(65536, 512));
        Buffer* b = owned.back().get();
        std::memcpy(b->start, data.data(), data.size());
        std::memset(b->start + length, length & 0xFF, static_cast<std::size_t>(b->size - length));
        std::memset(b->checksum, 0xEE, sizeof b->checksum);
        b->length = length;
        nodes.push_back(b);
    }
    owned.emplace_back(new Buffer(0, 512));
    nodes.push_back(owned.back().get());
    for (std::size_t count : {std::size_t{1}, nodes.size()}) {
        SCOPED_TRACE(std::to_string(count) + " buffers at once");
        Buffer::fillChecksums(nodes.data() + nodes.size() - count, count);
        for (std::size_t k = nodes.size() - count; k + 1 < nodes.size(); ++k) {
            EXPECT_EQ(hexOf(nodes[k]->checksum, 16),
                      md5Hex(reinterpret_cast<const BYTE*>(data.data()), static_cast<std::size_t>(lengths[k])))
                << lengths[k] << " bytes";
        }
        EXPECT_EQ(hexOf(nodes.back()->checksum, 16), "d41d8cd98f00b204e9800998ecf8427e");
    }
}
