// md5Blocks with AVX-512: 16 lanes per vector. Built with -mavx512f; called
// only where the processor has it (LaneMd5.cpp).
//
// GCC 12's AVX-512 intrinsics start from _mm512_undefined_epi32(), a
// variable initialised with itself, which -Wuninitialized reports wherever
// they are inlined (GCC bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstddef>

#include "Types.h"

namespace {

struct Lanes {
    typedef unsigned V __attribute__((vector_size(64)));
    static const unsigned W = 16;
    // Up to four vectors side by side: the steps of one vector form a chain,
    // each waiting on the one before, which leaves the vector units idle
    // most of the time (measured: 4.6 GB/s with one vector, 8.2 with two,
    // 9.0 with four, on 128 blocks of 64 KiB).
    static const unsigned G = 4;

    static V v(__m512i x) { return __builtin_bit_cast(V, x); }
    static __m512i m(V x) { return __builtin_bit_cast(__m512i, x); }

    // Each lane's 64 bytes in one load, then a 16 x 16 transposition of
    // 32-bit words: unpacking pairs of rows by words, then by pairs of
    // words, gives in each 128-bit quarter four words of four rows; two
    // rounds of quarter shuffles put each word's quarters side by side.
    static void load(const BYTE* const* p, size_t at, V x[16])
    {
        __m512i r[16], t[16];
        for (int j = 0; j < 16; ++j) r[j] = _mm512_loadu_si512(p[j] + at);
        for (int k = 0; k < 16; k += 2) {
            t[k] = _mm512_unpacklo_epi32(r[k], r[k + 1]);
            t[k + 1] = _mm512_unpackhi_epi32(r[k], r[k + 1]);
        }
        // r[4m + q], quarter L: word 4L + q of rows 4m to 4m + 3.
        for (int k = 0; k < 16; k += 4) {
            r[k] = _mm512_unpacklo_epi64(t[k], t[k + 2]);
            r[k + 1] = _mm512_unpackhi_epi64(t[k], t[k + 2]);
            r[k + 2] = _mm512_unpacklo_epi64(t[k + 1], t[k + 3]);
            r[k + 3] = _mm512_unpackhi_epi64(t[k + 1], t[k + 3]);
        }
        for (int q = 0; q < 4; ++q) {
            const __m512i low01 = _mm512_shuffle_i32x4(r[q], r[4 + q], 0x44);
            const __m512i high01 = _mm512_shuffle_i32x4(r[q], r[4 + q], 0xEE);
            const __m512i low23 = _mm512_shuffle_i32x4(r[8 + q], r[12 + q], 0x44);
            const __m512i high23 = _mm512_shuffle_i32x4(r[8 + q], r[12 + q], 0xEE);
            x[q] = v(_mm512_shuffle_i32x4(low01, low23, 0x88));
            x[4 + q] = v(_mm512_shuffle_i32x4(low01, low23, 0xDD));
            x[8 + q] = v(_mm512_shuffle_i32x4(high01, high23, 0x88));
            x[12 + q] = v(_mm512_shuffle_i32x4(high01, high23, 0xDD));
        }
    }

    // Each round function in one instruction: the immediate is its truth
    // table over b (0xF0), c (0xCC) and d (0xAA).
    static V F(V b, V c, V d) { return v(_mm512_ternarylogic_epi32(m(b), m(c), m(d), 0xCA)); }
    static V Gf(V b, V c, V d) { return v(_mm512_ternarylogic_epi32(m(b), m(c), m(d), 0xE4)); }
    static V H(V b, V c, V d) { return v(_mm512_ternarylogic_epi32(m(b), m(c), m(d), 0x96)); }
    static V I(V b, V c, V d) { return v(_mm512_ternarylogic_epi32(m(b), m(c), m(d), 0x39)); }
    template <int s>
    static V rotl(V x)
    {
        return v(_mm512_rol_epi32(m(x), s));
    }
};

#include "LaneMd5Impl.h"

}  // namespace

void md5BlocksAvx512(const BYTE* const* blocks, const size_t* lengths, size_t count, BYTE* out)
{
    digestAll(blocks, lengths, count, out);
}
