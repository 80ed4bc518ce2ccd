// The body of md5Lanes for one vector width. Included only by the
// LaneMd5*.cpp units, each built for its own instruction set: everything here
// has internal linkage, so no unit's code is ever taken for another's.
//
// A unit defines, before including this file, a struct Lanes with
//   typedef ... V;                  a GCC vector of W unsigned 32-bit words
//   static const unsigned W;        lanes per vector
//   static V load(const BYTE* p, const int* offsets, int word);
//                                   word `word` of the 64-byte chunks at
//                                   p + offsets[0] ... p + offsets[W - 1]
#include <cstring>

#include "Types.h"

namespace storageemu {
namespace {

typedef Lanes::V V;
const unsigned W = Lanes::W;

inline V splat(DWORD x)
{
    V v;
    for (unsigned j = 0; j < W; ++j) v[j] = x;
    return v;
}

inline V rotl(V x, int s) { return (x << s) | (x >> (32 - s)); }

// Independent groups of W lanes that one pass interleaves, step by step:
// each step depends on the one before, so a single group would leave the
// processor waiting on that chain.
const unsigned G = 1;
const unsigned kPass = W * G;

// The four rounds' steps of RFC 1321, a = b + ((a + f(b, c, d) + x + k) <<< s),
// each on every group.
#define TVX_STEP(f, a, b, c, d, i, k, s)                                  \
    for (unsigned g = 0; g < G; ++g) {                                    \
        a[g] = b[g] + rotl(a[g] + f(b[g], c[g], d[g]) + x[g][i] + splat(k), s); \
    }

inline V fF(V b, V c, V d) { return d ^ (b & (c ^ d)); }
inline V fG(V b, V c, V d) { return c ^ (d & (b ^ c)); }
inline V fH(V b, V c, V d) { return b ^ c ^ d; }
inline V fI(V b, V c, V d) { return c ^ (b | ~d); }

// One 64-byte chunk of every lane into the state: lane j of group g reads
// the chunk at p + offsets[g * W + j].
inline void compress(V st[4][G], const BYTE* p, const int* offsets)
{
    V x[G][16];
    for (unsigned g = 0; g < G; ++g)
        for (int i = 0; i < 16; ++i) x[g][i] = Lanes::load(p, offsets + g * W, i);
    V a[G], b[G], c[G], d[G];
    for (unsigned g = 0; g < G; ++g) {
        a[g] = st[0][g];
        b[g] = st[1][g];
        c[g] = st[2][g];
        d[g] = st[3][g];
    }

    TVX_STEP(fF, a, b, c, d, 0, 0xd76aa478, 7)   TVX_STEP(fF, d, a, b, c, 1, 0xe8c7b756, 12)
    TVX_STEP(fF, c, d, a, b, 2, 0x242070db, 17)  TVX_STEP(fF, b, c, d, a, 3, 0xc1bdceee, 22)
    TVX_STEP(fF, a, b, c, d, 4, 0xf57c0faf, 7)   TVX_STEP(fF, d, a, b, c, 5, 0x4787c62a, 12)
    TVX_STEP(fF, c, d, a, b, 6, 0xa8304613, 17)  TVX_STEP(fF, b, c, d, a, 7, 0xfd469501, 22)
    TVX_STEP(fF, a, b, c, d, 8, 0x698098d8, 7)   TVX_STEP(fF, d, a, b, c, 9, 0x8b44f7af, 12)
    TVX_STEP(fF, c, d, a, b, 10, 0xffff5bb1, 17) TVX_STEP(fF, b, c, d, a, 11, 0x895cd7be, 22)
    TVX_STEP(fF, a, b, c, d, 12, 0x6b901122, 7)  TVX_STEP(fF, d, a, b, c, 13, 0xfd987193, 12)
    TVX_STEP(fF, c, d, a, b, 14, 0xa679438e, 17) TVX_STEP(fF, b, c, d, a, 15, 0x49b40821, 22)

    TVX_STEP(fG, a, b, c, d, 1, 0xf61e2562, 5)   TVX_STEP(fG, d, a, b, c, 6, 0xc040b340, 9)
    TVX_STEP(fG, c, d, a, b, 11, 0x265e5a51, 14) TVX_STEP(fG, b, c, d, a, 0, 0xe9b6c7aa, 20)
    TVX_STEP(fG, a, b, c, d, 5, 0xd62f105d, 5)   TVX_STEP(fG, d, a, b, c, 10, 0x02441453, 9)
    TVX_STEP(fG, c, d, a, b, 15, 0xd8a1e681, 14) TVX_STEP(fG, b, c, d, a, 4, 0xe7d3fbc8, 20)
    TVX_STEP(fG, a, b, c, d, 9, 0x21e1cde6, 5)   TVX_STEP(fG, d, a, b, c, 14, 0xc33707d6, 9)
    TVX_STEP(fG, c, d, a, b, 3, 0xf4d50d87, 14)  TVX_STEP(fG, b, c, d, a, 8, 0x455a14ed, 20)
    TVX_STEP(fG, a, b, c, d, 13, 0xa9e3e905, 5)  TVX_STEP(fG, d, a, b, c, 2, 0xfcefa3f8, 9)
    TVX_STEP(fG, c, d, a, b, 7, 0x676f02d9, 14)  TVX_STEP(fG, b, c, d, a, 12, 0x8d2a4c8a, 20)

    TVX_STEP(fH, a, b, c, d, 5, 0xfffa3942, 4)   TVX_STEP(fH, d, a, b, c, 8, 0x8771f681, 11)
    TVX_STEP(fH, c, d, a, b, 11, 0x6d9d6122, 16) TVX_STEP(fH, b, c, d, a, 14, 0xfde5380c, 23)
    TVX_STEP(fH, a, b, c, d, 1, 0xa4beea44, 4)   TVX_STEP(fH, d, a, b, c, 4, 0x4bdecfa9, 11)
    TVX_STEP(fH, c, d, a, b, 7, 0xf6bb4b60, 16)  TVX_STEP(fH, b, c, d, a, 10, 0xbebfbc70, 23)
    TVX_STEP(fH, a, b, c, d, 13, 0x289b7ec6, 4)  TVX_STEP(fH, d, a, b, c, 0, 0xeaa127fa, 11)
    TVX_STEP(fH, c, d, a, b, 3, 0xd4ef3085, 16)  TVX_STEP(fH, b, c, d, a, 6, 0x04881d05, 23)
    TVX_STEP(fH, a, b, c, d, 9, 0xd9d4d039, 4)   TVX_STEP(fH, d, a, b, c, 12, 0xe6db99e5, 11)
    TVX_STEP(fH, c, d, a, b, 15, 0x1fa27cf8, 16) TVX_STEP(fH, b, c, d, a, 2, 0xc4ac5665, 23)

    TVX_STEP(fI, a, b, c, d, 0, 0xf4292244, 6)   TVX_STEP(fI, d, a, b, c, 7, 0x432aff97, 10)
    TVX_STEP(fI, c, d, a, b, 14, 0xab9423a7, 15) TVX_STEP(fI, b, c, d, a, 5, 0xfc93a039, 21)
    TVX_STEP(fI, a, b, c, d, 12, 0x655b59c3, 6)  TVX_STEP(fI, d, a, b, c, 3, 0x8f0ccc92, 10)
    TVX_STEP(fI, c, d, a, b, 10, 0xffeff47d, 15) TVX_STEP(fI, b, c, d, a, 1, 0x85845dd1, 21)
    TVX_STEP(fI, a, b, c, d, 8, 0x6fa87e4f, 6)   TVX_STEP(fI, d, a, b, c, 15, 0xfe2ce6e0, 10)
    TVX_STEP(fI, c, d, a, b, 6, 0xa3014314, 15)  TVX_STEP(fI, b, c, d, a, 13, 0x4e0811a1, 21)
    TVX_STEP(fI, a, b, c, d, 4, 0xf7537e82, 6)   TVX_STEP(fI, d, a, b, c, 11, 0xbd3af235, 10)
    TVX_STEP(fI, c, d, a, b, 2, 0x2ad7d2bb, 15)  TVX_STEP(fI, b, c, d, a, 9, 0xeb86d391, 21)

    for (unsigned g = 0; g < G; ++g) {
        st[0][g] += a[g];
        st[1][g] += b[g];
        st[2][g] += c[g];
        st[3][g] += d[g];
    }
}

#undef TVX_STEP

// Up to kPass messages of `len` bytes at base + k * stride (k < n) into
// out + 16 * k. Lanes beyond n repeat the last message and are not stored.
void digestPass(const BYTE* base, size_t stride, size_t len, unsigned n, BYTE* out)
{
    int offsets[kPass];
    for (unsigned j = 0; j < kPass; ++j) offsets[j] = static_cast<int>((j < n ? j : n - 1) * stride);
    const DWORD init[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    V st[4][G];
    for (int w = 0; w < 4; ++w)
        for (unsigned g = 0; g < G; ++g) st[w][g] = splat(init[w]);

    const size_t whole = len / 64;
    for (size_t c = 0; c < whole; ++c) compress(st, base + c * 64, offsets);

    // The last bytes, the 0x80 byte, zeros and the bit count (little-endian,
    // 64 bits) in one or two chunks per lane, laid out 128 bytes apart.
    const size_t rem = len % 64;
    const size_t chunks = rem < 56 ? 1 : 2;
    alignas(64) BYTE tail[kPass * 128];
    int tailOffsets[kPass];
    const QWORD bits = static_cast<QWORD>(len) * 8;
    for (unsigned j = 0; j < kPass; ++j) {
        BYTE* t = tail + j * 128;
        tailOffsets[j] = static_cast<int>(j * 128);
        std::memset(t, 0, 128);
        std::memcpy(t, base + offsets[j] + whole * 64, rem);
        t[rem] = 0x80;
        for (int b = 0; b < 8; ++b) t[chunks * 64 - 8 + b] = static_cast<BYTE>(bits >> (8 * b));
    }
    for (size_t c = 0; c < chunks; ++c) compress(st, tail + c * 64, tailOffsets);

    for (unsigned j = 0; j < n; ++j) {
        for (int w = 0; w < 4; ++w) {
            DWORD v = st[w][j / W][j % W];
            for (int b = 0; b < 4; ++b) out[16 * j + 4 * w + b] = static_cast<BYTE>(v >> (8 * b));
        }
    }
}

void digestAll(const BYTE* base, size_t stride, size_t len, size_t count, BYTE* out)
{
    for (size_t first = 0; first < count; first += kPass) {
        size_t left = count - first;
        unsigned n = left < kPass ? static_cast<unsigned>(left) : kPass;
        digestPass(base + first * stride, stride, len, n, out + 16 * first);
    }
}

}  // namespace
}  // namespace storageemu
