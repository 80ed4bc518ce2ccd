// The block digest against independent oracles: the RFC 1321 test suite and
// OpenSSL's libcrypto MD5, including its raw compression step for the final
// blocks that carry the 32-bit length field.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zolmar_md5.h"

// The word-by-word path a big-endian build takes (defined in zolmar_md5.cpp).
void zolmar_md5_portable(md5_state* state, unsigned char* buf, unsigned int len);

namespace {

using DigestFn = void (*)(md5_state*, unsigned char*, unsigned int);

std::string hex(const unsigned char* d, size_t n = 16) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// Digest of `data` absorbed in pieces of the given sizes (each at least one
// byte: a zero length finalises); the rest of the data goes in one last piece.
std::string zolmar(std::vector<unsigned char> data, const std::vector<size_t>& pieces = {},
                   DigestFn fn = zolmar_md5) {
    md5_state st;
    fn(&st, nullptr, 0);
    size_t pos = 0;
    for (size_t p : pieces) {
        fn(&st, data.data() + pos, static_cast<unsigned int>(p));
        pos += p;
    }
    if (pos < data.size())
        fn(&st, data.data() + pos, static_cast<unsigned int>(data.size() - pos));
    unsigned char out[16];
    fn(&st, out, 0);
    return hex(out);
}

std::string openssl(const std::vector<unsigned char>& data) {
    unsigned char out[MD5_DIGEST_LENGTH];
    MD5(data.data(), data.size(), out);
    return hex(out);
}

std::vector<unsigned char> bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<unsigned char> pattern(size_t n, unsigned seed = 1) {
    std::vector<unsigned char> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<unsigned char>(rng());
    return v;
}

TEST(Md5, Rfc1321TestSuite) {
    struct Case {
        const char* msg;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zolmar(bytes(c.msg)), c.digest) << '"' << c.msg << '"';
        EXPECT_EQ(zolmar(bytes(c.msg), {}, zolmar_md5_portable), c.digest) << '"' << c.msg << '"';
    }
}

// 56, 63 and 120 bytes leave 56..63 bytes pending, so finalisation compresses
// two blocks; 55, 64, 65 and 119 leave room for the length in one.
TEST(Md5, PaddingBoundaryLengths) {
    for (size_t n : {55, 56, 63, 64, 65, 119, 120, 127, 128}) {
        const auto data = pattern(n, static_cast<unsigned>(n));
        EXPECT_EQ(zolmar(data), openssl(data)) << n << " bytes";
    }
    // An independent anchor for one boundary besides OpenSSL: 56 x 'a'.
    EXPECT_EQ(zolmar(std::vector<unsigned char>(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
}

TEST(Md5, BlockInOneCallEqualsBlockInPieces) {
    const auto block = pattern(65536, 7);
    const std::string whole = zolmar(block);
    EXPECT_EQ(whole, openssl(block));
    EXPECT_EQ(zolmar(block, {10, 1, 7, 4, 38}), whole);
    EXPECT_EQ(zolmar(block, {63, 1, 64, 65, 127}), whole);
}

TEST(Md5, ArgumentFormsSelectTheOperation) {
    md5_state st;
    std::memset(&st, 0x5a, sizeof st);
    zolmar_md5(&st, nullptr, 1234);  // initialises; the length is ignored
    EXPECT_EQ(st.tot_bytes, 0u);

    unsigned char out[20];
    std::memset(out, 0xee, sizeof out);
    zolmar_md5(&st, out, 0);  // finalises the empty message
    EXPECT_EQ(hex(out), "d41d8cd98f00b204e9800998ecf8427e");
    for (size_t i = 16; i < sizeof out; ++i) EXPECT_EQ(out[i], 0xee) << "byte " << i << " written";

    // Initialising again discards what a used state held.
    unsigned char abc[] = {'a', 'b', 'c'};
    zolmar_md5(&st, nullptr, 0);
    zolmar_md5(&st, abc, 3);
    zolmar_md5(&st, nullptr, 99);
    zolmar_md5(&st, abc, 3);
    zolmar_md5(&st, out, 0);
    EXPECT_EQ(hex(out), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, RandomMessagesAndSplitsMatchOpenSSL) {
    std::mt19937 rng(20240611);
    for (int iter = 0; iter < 400; ++iter) {
        const size_t len = std::uniform_int_distribution<size_t>(0, iter < 300 ? 300 : 5000)(rng);
        const auto data = pattern(len, rng());
        std::vector<size_t> pieces;
        for (size_t left = len; left > 0;) {
            const size_t p = std::uniform_int_distribution<size_t>(1, std::min<size_t>(left, 150))(rng);
            pieces.push_back(p);
            left -= p;
        }
        const std::string expect = openssl(data);
        ASSERT_EQ(zolmar(data, pieces), expect) << len << " bytes, " << pieces.size() << " pieces";
        ASSERT_EQ(zolmar(data, pieces, zolmar_md5_portable), expect) << len << " bytes, portable";
    }
}

// The length field holds (tot_bytes * 8) mod 2^32 in bytes 56..59 and zeros in
// 60..63, and tot_bytes itself wraps at 2^32. The expected digest is built by
// laying out the final block(s) by hand and running OpenSSL's compression
// step on them.
TEST(Md5, LengthFieldKeepsOnlyThe32LowBitsOfTheBitCount) {
    struct Case {
        uint32_t startTot;  // tot_bytes planted before absorbing (a multiple of 64)
        size_t tail;        // bytes absorbed after planting
        uint32_t lengthField;
    };
    const Case cases[] = {
        {1u << 29, 0, 0},                   // 2^32 bits: the field is all zero
        {1u << 29, 60, 480},                // two final blocks
        {(1u << 29) + 64 * 3, 5, 1576},
        {0xffffffc0u, 100, 288},            // tot_bytes wraps to 36 while absorbing
        {(1u << 28), 10, 0x80000050u},      // below the limit: the RFC 1321 field
    };
    for (const auto& c : cases) {
        const auto tail = pattern(c.tail, c.startTot ^ static_cast<uint32_t>(c.tail));
        for (DigestFn fn : {zolmar_md5, zolmar_md5_portable}) {
            md5_state st;
            fn(&st, nullptr, 0);
            st.tot_bytes = c.startTot;
            std::vector<unsigned char> msg = tail;
            if (!msg.empty()) fn(&st, msg.data(), static_cast<unsigned int>(msg.size()));
            unsigned char got[16];
            fn(&st, got, 0);

            MD5_CTX ref;
            MD5_Init(&ref);
            size_t pos = 0;
            for (; tail.size() - pos >= 64; pos += 64) MD5_Transform(&ref, tail.data() + pos);
            unsigned char last[128] = {};
            const size_t rest = tail.size() - pos;
            std::copy(tail.begin() + static_cast<std::ptrdiff_t>(pos), tail.end(), last);
            last[rest] = 0x80;
            unsigned char* lenBlock = rest >= 56 ? last + 64 : last;
            for (int i = 0; i < 4; ++i) lenBlock[56 + i] = static_cast<unsigned char>(c.lengthField >> (8 * i));
            MD5_Transform(&ref, last);
            if (rest >= 56) MD5_Transform(&ref, last + 64);
            unsigned char expect[16];
            const uint32_t words[4] = {ref.A, ref.B, ref.C, ref.D};
            for (int i = 0; i < 16; ++i) expect[i] = static_cast<unsigned char>(words[i / 4] >> (8 * (i % 4)));

            EXPECT_EQ(hex(got), hex(expect))
                << "tot_bytes " << c.startTot << " + " << c.tail << (fn == zolmar_md5 ? "" : " portable");
        }
    }
}

TEST(Md5, BlockStepMatchesOpenSSLTransformAtAnyAlignment) {
    const auto data = pattern(64 + 3, 11);
    for (size_t misalign : {0, 1, 3}) {
        md5_state st;
        zolmar_md5(&st, nullptr, 0);
        st.tot_bytes = 12345;
        md5_block(&st, data.data() + misalign);
        EXPECT_EQ(st.tot_bytes, 12345u);

        MD5_CTX ref;
        MD5_Init(&ref);
        MD5_Transform(&ref, data.data() + misalign);
        const uint32_t words[4] = {ref.A, ref.B, ref.C, ref.D};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(st.hash[i], words[i]) << "misalign " << misalign << " word " << i;
    }
}

// Digests on several threads at once, each with its own state, share nothing
// (ThreadSanitizer reports any write to shared state here).
TEST(Md5, ConcurrentDigestsAreIndependent) {
    constexpr int kThreads = 4;
    std::vector<std::vector<unsigned char>> messages;
    std::vector<std::string> expect;
    for (int t = 0; t < kThreads; ++t) {
        messages.push_back(pattern(4096 + 61 * static_cast<size_t>(t), 100 + static_cast<unsigned>(t)));
        expect.push_back(openssl(messages.back()));
    }
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const std::string d = zolmar(messages[t], {static_cast<size_t>(i) + 1},
                                             t % 2 ? zolmar_md5 : zolmar_md5_portable);
                if (d != expect[t]) {
                    got[t] = d;
                    return;
                }
            }
            got[t] = expect[t];
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], expect[t]) << "thread " << t;
}

TEST(Md5, IntelWordConversion) {
    struct Case {
        unsigned char b[4];
        unsigned int word;
    };
    const Case cases[] = {
        {{0x01, 0x02, 0x03, 0x04}, 0x04030201u},
        {{0xff, 0x00, 0x00, 0x80}, 0x800000ffu},
        {{0x00, 0x00, 0x00, 0x00}, 0u},
        {{0xff, 0xff, 0xff, 0xff}, 0xffffffffu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get_long_intel(c.b), c.word);
        unsigned char out[6] = {0xaa, 0, 0, 0, 0, 0xaa};
        put_long_intel(out + 1, c.word);
        EXPECT_EQ(std::memcmp(out + 1, c.b, 4), 0) << std::hex << c.word;
        EXPECT_EQ(out[0], 0xaa);
        EXPECT_EQ(out[5], 0xaa);
    }
}

}  // namespace
