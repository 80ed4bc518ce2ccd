#include "zolmar_md5.h"

#include <cstddef>
#include <cstring>

// The digest path a big-endian build takes: every message word is read and
// every digest word written through get_long_intel / put_long_intel. On a
// big-endian host zolmar_md5 is this function; on a little-endian host it
// exists so the tests can check that both word paths give the same bytes.
// Same argument forms and contract as zolmar_md5.
void zolmar_md5_portable(md5_state* state, unsigned char* buf, unsigned int len);

namespace {

// How the compression step reads the sixteen message words of a block and how
// finalisation writes the four digest words.
enum class WordAccess {
    native,   // one host word straight from memory: correct only on a little-endian host
    portable  // byte by byte through get_long_intel / put_long_intel: correct on any host
};

// The byte order is fixed when the service is built, so nothing is probed or
// written at run time and concurrent digests share no state.
constexpr WordAccess host_access =
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    WordAccess::native;
#else
    WordAccess::portable;
#endif

constexpr DWORD init_a = 0x67452301;
constexpr DWORD init_b = 0xefcdab89;
constexpr DWORD init_c = 0x98badcfe;
constexpr DWORD init_d = 0x10325476;

template <WordAccess W>
inline DWORD load_word(const unsigned char* p) {
    if constexpr (W == WordAccess::native) {
        DWORD x;
        std::memcpy(&x, p, sizeof x);
        return x;
    } else {
        return get_long_intel(p);
    }
}

inline DWORD rotl(DWORD x, int s) { return (x << s) | (x >> (32 - s)); }

// One step of each round: a = b + ((a + f(b, c, d) + x + k) <<< s).
// The terms are arranged so that the work not depending on b, the word the
// previous step has just produced, is done first: a + x + k, and for G the
// half (c & ~d). F and G are written as sums of bitwise-disjoint terms or as
// xor/and forms that need one operation less on b's path than RFC 1321's
// or-of-ands.
inline void step_f(DWORD& a, DWORD b, DWORD c, DWORD d, DWORD x, DWORD k, int s) {
    a += x + k;
    a += d ^ (b & (c ^ d));
    a = rotl(a, s) + b;
}

inline void step_g(DWORD& a, DWORD b, DWORD c, DWORD d, DWORD x, DWORD k, int s) {
    a += x + k;
    a += c & ~d;
    a += b & d;
    a = rotl(a, s) + b;
}

inline void step_h(DWORD& a, DWORD b, DWORD c, DWORD d, DWORD x, DWORD k, int s) {
    a += x + k;
    a += b ^ (c ^ d);
    a = rotl(a, s) + b;
}

inline void step_i(DWORD& a, DWORD b, DWORD c, DWORD d, DWORD x, DWORD k, int s) {
    a += x + k;
    a += c ^ (b | ~d);
    a = rotl(a, s) + b;
}

// Compresses `blocks` consecutive 64-byte blocks at p into hash, keeping the
// chaining words in locals across blocks.
template <WordAccess W>
void compress_blocks(DWORD hash[4], const unsigned char* p, std::size_t blocks) {
    DWORD a = hash[0];
    DWORD b = hash[1];
    DWORD c = hash[2];
    DWORD d = hash[3];
    for (; blocks > 0; --blocks, p += 64) {
        const DWORD a0 = a;
        const DWORD b0 = b;
        const DWORD c0 = c;
        const DWORD d0 = d;
        auto x = [p](int i) { return load_word<W>(p + 4 * i); };

        step_f(a, b, c, d, x(0), 0xd76aa478, 7);
        step_f(d, a, b, c, x(1), 0xe8c7b756, 12);
        step_f(c, d, a, b, x(2), 0x242070db, 17);
        step_f(b, c, d, a, x(3), 0xc1bdceee, 22);
        step_f(a, b, c, d, x(4), 0xf57c0faf, 7);
        step_f(d, a, b, c, x(5), 0x4787c62a, 12);
        step_f(c, d, a, b, x(6), 0xa8304613, 17);
        step_f(b, c, d, a, x(7), 0xfd469501, 22);
        step_f(a, b, c, d, x(8), 0x698098d8, 7);
        step_f(d, a, b, c, x(9), 0x8b44f7af, 12);
        step_f(c, d, a, b, x(10), 0xffff5bb1, 17);
        step_f(b, c, d, a, x(11), 0x895cd7be, 22);
        step_f(a, b, c, d, x(12), 0x6b901122, 7);
        step_f(d, a, b, c, x(13), 0xfd987193, 12);
        step_f(c, d, a, b, x(14), 0xa679438e, 17);
        step_f(b, c, d, a, x(15), 0x49b40821, 22);

        step_g(a, b, c, d, x(1), 0xf61e2562, 5);
        step_g(d, a, b, c, x(6), 0xc040b340, 9);
        step_g(c, d, a, b, x(11), 0x265e5a51, 14);
        step_g(b, c, d, a, x(0), 0xe9b6c7aa, 20);
        step_g(a, b, c, d, x(5), 0xd62f105d, 5);
        step_g(d, a, b, c, x(10), 0x02441453, 9);
        step_g(c, d, a, b, x(15), 0xd8a1e681, 14);
        step_g(b, c, d, a, x(4), 0xe7d3fbc8, 20);
        step_g(a, b, c, d, x(9), 0x21e1cde6, 5);
        step_g(d, a, b, c, x(14), 0xc33707d6, 9);
        step_g(c, d, a, b, x(3), 0xf4d50d87, 14);
        step_g(b, c, d, a, x(8), 0x455a14ed, 20);
        step_g(a, b, c, d, x(13), 0xa9e3e905, 5);
        step_g(d, a, b, c, x(2), 0xfcefa3f8, 9);
        step_g(c, d, a, b, x(7), 0x676f02d9, 14);
        step_g(b, c, d, a, x(12), 0x8d2a4c8a, 20);

        step_h(a, b, c, d, x(5), 0xfffa3942, 4);
        step_h(d, a, b, c, x(8), 0x8771f681, 11);
        step_h(c, d, a, b, x(11), 0x6d9d6122, 16);
        step_h(b, c, d, a, x(14), 0xfde5380c, 23);
        step_h(a, b, c, d, x(1), 0xa4beea44, 4);
        step_h(d, a, b, c, x(4), 0x4bdecfa9, 11);
        step_h(c, d, a, b, x(7), 0xf6bb4b60, 16);
        step_h(b, c, d, a, x(10), 0xbebfbc70, 23);
        step_h(a, b, c, d, x(13), 0x289b7ec6, 4);
        step_h(d, a, b, c, x(0), 0xeaa127fa, 11);
        step_h(c, d, a, b, x(3), 0xd4ef3085, 16);
        step_h(b, c, d, a, x(6), 0x04881d05, 23);
        step_h(a, b, c, d, x(9), 0xd9d4d039, 4);
        step_h(d, a, b, c, x(12), 0xe6db99e5, 11);
        step_h(c, d, a, b, x(15), 0x1fa27cf8, 16);
        step_h(b, c, d, a, x(2), 0xc4ac5665, 23);

        step_i(a, b, c, d, x(0), 0xf4292244, 6);
        step_i(d, a, b, c, x(7), 0x432aff97, 10);
        step_i(c, d, a, b, x(14), 0xab9423a7, 15);
        step_i(b, c, d, a, x(5), 0xfc93a039, 21);
        step_i(a, b, c, d, x(12), 0x655b59c3, 6);
        step_i(d, a, b, c, x(3), 0x8f0ccc92, 10);
        step_i(c, d, a, b, x(10), 0xffeff47d, 15);
        step_i(b, c, d, a, x(1), 0x85845dd1, 21);
        step_i(a, b, c, d, x(8), 0x6fa87e4f, 6);
        step_i(d, a, b, c, x(15), 0xfe2ce6e0, 10);
        step_i(c, d, a, b, x(6), 0xa3014314, 15);
        step_i(b, c, d, a, x(13), 0x4e0811a1, 21);
        step_i(a, b, c, d, x(4), 0xf7537e82, 6);
        step_i(d, a, b, c, x(11), 0xbd3af235, 10);
        step_i(c, d, a, b, x(2), 0x2ad7d2bb, 15);
        step_i(b, c, d, a, x(9), 0xeb86d391, 21);

        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    hash[0] = a;
    hash[1] = b;
    hash[2] = c;
    hash[3] = d;
}

void initialise(md5_state* state) {
    state->hash[0] = init_a;
    state->hash[1] = init_b;
    state->hash[2] = init_c;
    state->hash[3] = init_d;
    state->tot_bytes = 0;
}

// Whole 64-byte blocks are compressed straight from buf; only a piece that
// completes a pending partial block and a trailing partial piece go through
// byte_buf. tot_bytes counts modulo 2^32 by unsigned wrap-around.
template <WordAccess W>
void absorb(md5_state* state, const unsigned char* buf, unsigned int len) {
    const unsigned int residue = state->tot_bytes % 64;
    if (residue != 0) {
        const unsigned int fill = 64 - residue < len ? 64 - residue : len;
        std::memcpy(state->byte_buf + residue, buf, fill);
        state->tot_bytes += fill;
        buf += fill;
        len -= fill;
        if (state->tot_bytes % 64 != 0)
            return;  // still partial, and len is 0
        compress_blocks<W>(state->hash, state->byte_buf, 1);
    }
    const unsigned int blocks = len / 64;
    if (blocks > 0) {
        compress_blocks<W>(state->hash, buf, blocks);
        state->tot_bytes += blocks * 64;
        buf += blocks * 64;
        len -= blocks * 64;
    }
    if (len > 0) {
        std::memcpy(state->byte_buf, buf, len);
        state->tot_bytes += len;
    }
}

// The length field carries only the low 32 bits of the bit count (bytes 56 to
// 59, little-endian); bytes 60 to 63 stay zero. This is what the storage
// server computes, so messages of 2^29 bytes or more get the same digest on
// both sides rather than the RFC 1321 one.
template <WordAccess W>
void finalise(md5_state* state, unsigned char* out) {
    const unsigned int residue = state->tot_bytes % 64;
    std::memset(state->byte_buf + residue, 0, 64 - residue);
    state->byte_buf[residue] = 0x80;
    if (residue >= 56) {
        compress_blocks<W>(state->hash, state->byte_buf, 1);
        std::memset(state->byte_buf, 0, 64);
    }
    put_long_intel(state->byte_buf + 56, state->tot_bytes << 3);
    compress_blocks<W>(state->hash, state->byte_buf, 1);
    if constexpr (W == WordAccess::native) {
        std::memcpy(out, state->hash, 16);
    } else {
        for (int i = 0; i < 4; ++i)
            put_long_intel(out + 4 * i, state->hash[i]);
    }
}

template <WordAccess W>
void digest(md5_state* state, unsigned char* buf, unsigned int len) {
    if (buf == nullptr)
        initialise(state);
    else if (len == 0)
        finalise<W>(state, buf);
    else
        absorb<W>(state, buf, len);
}

}  // namespace

void zolmar_md5(md5_state* state, unsigned char* buf, unsigned int len) {
    digest<host_access>(state, buf, len);
}

void zolmar_md5_portable(md5_state* state, unsigned char* buf, unsigned int len) {
    digest<WordAccess::portable>(state, buf, len);
}

void md5_block(md5_state* state, const unsigned char* bytes64) {
    compress_blocks<host_access>(state->hash, bytes64, 1);
}

unsigned int get_long_intel(const unsigned char* bytes) {
    return static_cast<unsigned int>(bytes[0]) | static_cast<unsigned int>(bytes[1]) << 8 |
           static_cast<unsigned int>(bytes[2]) << 16 | static_cast<unsigned int>(bytes[3]) << 24;
}

void put_long_intel(unsigned char* bytes, unsigned int x) {
    bytes[0] = static_cast<unsigned char>(x);
    bytes[1] = static_cast<unsigned char>(x >> 8);
    bytes[2] = static_cast<unsigned char>(x >> 16);
    bytes[3] = static_cast<unsigned char>(x >> 24);
}
