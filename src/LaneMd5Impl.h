// The body of md5Blocks for one vector width. Included only by the
// LaneMd5*.cpp units, each built for its own instruction set: everything here
// has internal linkage, so no unit's code is ever taken for another's.
//
// A unit defines, before including this file, a struct Lanes with
//   typedef ... V;               a GCC vector of W unsigned 32-bit words
//   static const unsigned W;     lanes per vector
//   static const unsigned G;     vectors a pass digests side by side at most
//   static void load(const BYTE* const* p, size_t at, V x[16]);
//                                x[i], lane j: word i (little-endian) of the
//                                64 bytes at p[j] + at, j < W
//   static V F(V, V, V), Gf(V, V, V), H(V, V, V), I(V, V, V);  (its own, or
//                                PlainRounds<V> of LaneMd5Rounds.h) MD5's four
//                                round functions of (b, c, d)
//   template <int s> static V rotl(V x);
// and includes it inside `namespace { ... }`.
#include <cstring>

#include "Types.h"

typedef Lanes::V V;
const unsigned W = Lanes::W;

inline V splat(DWORD x)
{
    V v;
    for (unsigned j = 0; j < W; ++j) v[j] = x;
    return v;
}

// One step of RFC 1321, a = b + ((a + f(b, c, d) + x + k) <<< s), on each of
// the G vectors. What does not depend on b, the word the step before has
// just made, comes first, so the chain from step to step is f, one addition,
// the rotation and the addition of b.
#define TVX_STEP(f, a, b, c, d, i, k, s)                            \
    for (unsigned g = 0; g < G; ++g) {                              \
        V t = a[g] + x[g][i] + splat(k);                            \
        t += Lanes::f(b[g], c[g], d[g]);                            \
        a[g] = b[g] + Lanes::rotl<s>(t);                            \
    }

// One 64-byte chunk of every lane into the state: lane j of vector g reads
// the chunk at p[g * W + j] + at. kMasked: the state of lane j of vector g
// changes only where keep[g] has all bits set in that lane (the lanes whose
// block has already ended keep their digest).
template <unsigned G, bool kMasked>
inline void compress(V st[4][G], const BYTE* const* p, size_t at, const V* keep)
{
    V x[G][16];
    for (unsigned g = 0; g < G; ++g) Lanes::load(p + g * W, at, x[g]);
    V a[G], b[G], c[G], d[G];
    for (unsigned g = 0; g < G; ++g) {
        a[g] = st[0][g];
        b[g] = st[1][g];
        c[g] = st[2][g];
        d[g] = st[3][g];
    }

    TVX_STEP(F, a, b, c, d, 0, 0xd76aa478, 7)   TVX_STEP(F, d, a, b, c, 1, 0xe8c7b756, 12)
    TVX_STEP(F, c, d, a, b, 2, 0x242070db, 17)  TVX_STEP(F, b, c, d, a, 3, 0xc1bdceee, 22)
    TVX_STEP(F, a, b, c, d, 4, 0xf57c0faf, 7)   TVX_STEP(F, d, a, b, c, 5, 0x4787c62a, 12)
    TVX_STEP(F, c, d, a, b, 6, 0xa8304613, 17)  TVX_STEP(F, b, c, d, a, 7, 0xfd469501, 22)
    TVX_STEP(F, a, b, c, d, 8, 0x698098d8, 7)   TVX_STEP(F, d, a, b, c, 9, 0x8b44f7af, 12)
    TVX_STEP(F, c, d, a, b, 10, 0xffff5bb1, 17) TVX_STEP(F, b, c, d, a, 11, 0x895cd7be, 22)
    TVX_STEP(F, a, b, c, d, 12, 0x6b901122, 7)  TVX_STEP(F, d, a, b, c, 13, 0xfd987193, 12)
    TVX_STEP(F, c, d, a, b, 14, 0xa679438e, 17) TVX_STEP(F, b, c, d, a, 15, 0x49b40821, 22)

    TVX_STEP(Gf, a, b, c, d, 1, 0xf61e2562, 5)   TVX_STEP(Gf, d, a, b, c, 6, 0xc040b340, 9)
    TVX_STEP(Gf, c, d, a, b, 11, 0x265e5a51, 14) TVX_STEP(Gf, b, c, d, a, 0, 0xe9b6c7aa, 20)
    TVX_STEP(Gf, a, b, c, d, 5, 0xd62f105d, 5)   TVX_STEP(Gf, d, a, b, c, 10, 0x02441453, 9)
    TVX_STEP(Gf, c, d, a, b, 15, 0xd8a1e681, 14) TVX_STEP(Gf, b, c, d, a, 4, 0xe7d3fbc8, 20)
    TVX_STEP(Gf, a, b, c, d, 9, 0x21e1cde6, 5)   TVX_STEP(Gf, d, a, b, c, 14, 0xc33707d6, 9)
    TVX_STEP(Gf, c, d, a, b, 3, 0xf4d50d87, 14)  TVX_STEP(Gf, b, c, d, a, 8, 0x455a14ed, 20)
    TVX_STEP(Gf, a, b, c, d, 13, 0xa9e3e905, 5)  TVX_STEP(Gf, d, a, b, c, 2, 0xfcefa3f8, 9)
    TVX_STEP(Gf, c, d, a, b, 7, 0x676f02d9, 14)  TVX_STEP(Gf, b, c, d, a, 12, 0x8d2a4c8a, 20)

    TVX_STEP(H, a, b, c, d, 5, 0xfffa3942, 4)   TVX_STEP(H, d, a, b, c, 8, 0x8771f681, 11)
    TVX_STEP(H, c, d, a, b, 11, 0x6d9d6122, 16) TVX_STEP(H, b, c, d, a, 14, 0xfde5380c, 23)
    TVX_STEP(H, a, b, c, d, 1, 0xa4beea44, 4)   TVX_STEP(H, d, a, b, c, 4, 0x4bdecfa9, 11)
    TVX_STEP(H, c, d, a, b, 7, 0xf6bb4b60, 16)  TVX_STEP(H, b, c, d, a, 10, 0xbebfbc70, 23)
    TVX_STEP(H, a, b, c, d, 13, 0x289b7ec6, 4)  TVX_STEP(H, d, a, b, c, 0, 0xeaa127fa, 11)
    TVX_STEP(H, c, d, a, b, 3, 0xd4ef3085, 16)  TVX_STEP(H, b, c, d, a, 6, 0x04881d05, 23)
    TVX_STEP(H, a, b, c, d, 9, 0xd9d4d039, 4)   TVX_STEP(H, d, a, b, c, 12, 0xe6db99e5, 11)
    TVX_STEP(H, c, d, a, b, 15, 0x1fa27cf8, 16) TVX_STEP(H, b, c, d, a, 2, 0xc4ac5665, 23)

    TVX_STEP(I, a, b, c, d, 0, 0xf4292244, 6)   TVX_STEP(I, d, a, b, c, 7, 0x432aff97, 10)
    TVX_STEP(I, c, d, a, b, 14, 0xab9423a7, 15) TVX_STEP(I, b, c, d, a, 5, 0xfc93a039, 21)
    TVX_STEP(I, a, b, c, d, 12, 0x655b59c3, 6)  TVX_STEP(I, d, a, b, c, 3, 0x8f0ccc92, 10)
    TVX_STEP(I, c, d, a, b, 10, 0xffeff47d, 15) TVX_STEP(I, b, c, d, a, 1, 0x85845dd1, 21)
    TVX_STEP(I, a, b, c, d, 8, 0x6fa87e4f, 6)   TVX_STEP(I, d, a, b, c, 15, 0xfe2ce6e0, 10)
    TVX_STEP(I, c, d, a, b, 6, 0xa3014314, 15)  TVX_STEP(I, b, c, d, a, 13, 0x4e0811a1, 21)
    TVX_STEP(I, a, b, c, d, 4, 0xf7537e82, 6)   TVX_STEP(I, d, a, b, c, 11, 0xbd3af235, 10)
    TVX_STEP(I, c, d, a, b, 2, 0x2ad7d2bb, 15)  TVX_STEP(I, b, c, d, a, 9, 0xeb86d391, 21)

    for (unsigned g = 0; g < G; ++g) {
        if (kMasked) {
            a[g] &= keep[g];
            b[g] &= keep[g];
            c[g] &= keep[g];
            d[g] &= keep[g];
        }
        st[0][g] += a[g];
        st[1][g] += b[g];
        st[2][g] += c[g];
        st[3][g] += d[g];
    }
}

#undef TVX_STEP

// Digests n blocks (1 <= n <= G * W) in G vectors side by side. Lanes from
// n on repeat block n - 1 and are not stored.
//
// Each lane's message is its block's whole 64-byte chunks, read where the
// block lies, then one or two chunks of its own made here: the last bytes,
// 0x80, zeros and the bit count. The chunks every lane reads from its block
// come first, unmasked; from the shortest block's end on, each lane reads
// its block, its own last chunks or (once its message has ended) a chunk it
// ignores, with its state masked.
template <unsigned G>
void digestPass(const BYTE* const* blocks, const size_t* lengths, unsigned n, BYTE* out)
{
    const unsigned kPass = G * W;
    const BYTE* from[kPass];
    const BYTE* tailOf[kPass];
    size_t whole[kPass];
    size_t chunks[kPass];
    alignas(64) BYTE tail[kPass][128];
    for (unsigned j = 0; j < kPass; ++j) {
        const unsigned k = j < n ? j : n - 1;
        const size_t len = lengths[k];
        from[j] = blocks[k];
        whole[j] = len / 64;
        const size_t rem = len % 64;
        chunks[j] = whole[j] + (rem < 56 ? 1 : 2);
        tailOf[j] = tail[k];
        if (j != k) continue;
        BYTE* t = tail[j];
        std::memset(t, 0, 128);
        if (rem > 0) std::memcpy(t, blocks[k] + whole[j] * 64, rem);
        t[rem] = 0x80;
        // The bit count modulo 2^32, as zolmar_md5 writes it: its high word
        // stays zero.
        const DWORD bits = static_cast<DWORD>(len) << 3;
        BYTE* field = t + (chunks[j] - whole[j]) * 64 - 8;
        for (int b = 0; b < 4; ++b) field[b] = static_cast<BYTE>(bits >> (8 * b));
    }
    size_t shortest = whole[0];
    size_t longest = chunks[0];
    for (unsigned j = 1; j < kPass; ++j) {
        if (whole[j] < shortest) shortest = whole[j];
        if (chunks[j] > longest) longest = chunks[j];
    }

    const DWORD init[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    V st[4][G];
    for (int w = 0; w < 4; ++w)
        for (unsigned g = 0; g < G; ++g) st[w][g] = splat(init[w]);

    for (size_t c = 0; c < shortest; ++c) compress<G, false>(st, from, c * 64, nullptr);
    for (size_t c = shortest; c < longest; ++c) {
        const BYTE* p[kPass];
        V keep[G] = {};
        for (unsigned j = 0; j < kPass; ++j) {
            if (c < whole[j]) p[j] = from[j] + c * 64;
            else if (c < chunks[j]) p[j] = tailOf[j] + (c - whole[j]) * 64;
            else p[j] = tailOf[j];
            keep[j / W][j % W] = c < chunks[j] ? ~DWORD(0) : 0;
        }
        compress<G, true>(st, p, 0, keep);
    }

    for (unsigned j = 0; j < n; ++j) {
        for (int w = 0; w < 4; ++w) {
            const DWORD v = st[w][j / W][j % W];
            for (int b = 0; b < 4; ++b) out[16 * j + 4 * w + b] = static_cast<BYTE>(v >> (8 * b));
        }
    }
}

// A pass of n blocks in `vectors` vectors (at most G).
template <unsigned G>
void digestPassIn(unsigned vectors, const BYTE* const* blocks, const size_t* lengths, unsigned n, BYTE* out)
{
    if constexpr (G > 1) {
        if (vectors < G) return digestPassIn<G - 1>(vectors, blocks, lengths, n, out);
    }
    digestPass<G>(blocks, lengths, n, out);
}

// Every block, in passes of at most Lanes::G * W blocks, each pass with as
// few vectors as its blocks fill (a vector costs about as much whether one
// of its lanes carries a block or all of them do).
void digestAll(const BYTE* const* blocks, const size_t* lengths, size_t count, BYTE* out)
{
    const size_t kMost = Lanes::G * W;
    for (size_t first = 0; first < count; first += kMost) {
        const size_t left = count - first;
        const unsigned n = static_cast<unsigned>(left < kMost ? left : kMost);
        digestPassIn<Lanes::G>((n + W - 1) / W, blocks + first, lengths + first, n, out + 16 * first);
    }
}
