// md5Blocks with AVX2: 8 lanes per vector. Built with -mavx2; called only
// where the processor has it (LaneMd5.cpp).
#include <immintrin.h>

#include <cstddef>

#include "Types.h"

namespace {

#include "LaneMd5Rounds.h"

typedef unsigned Vec __attribute__((vector_size(32)));

struct Lanes : PlainRounds<Vec> {
    typedef Vec V;
    static const unsigned W = 8;
    // Up to four vectors side by side: the steps of one vector form a chain,
    // each waiting on the one before (measured: 1.7 GB/s with one vector,
    // 3.1 with two, 4.1 with four, on 128 blocks of 64 KiB).
    static const unsigned G = 4;

    static V v(__m256i x) { return __builtin_bit_cast(V, x); }

    // Words 8h to 8h + 7 of each lane's chunk: an 8 x 8 transposition of
    // 32-bit words (unpacking pairs of rows by words, then by pairs of
    // words, gives in each 128-bit half four words of four rows; a half
    // shuffle puts each word's halves side by side).
    static void transpose(const BYTE* const* p, size_t at, V* x)
    {
        __m256i r[8], t[8];
        for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[j] + at));
        for (int k = 0; k < 8; k += 2) {
            t[k] = _mm256_unpacklo_epi32(r[k], r[k + 1]);
            t[k + 1] = _mm256_unpackhi_epi32(r[k], r[k + 1]);
        }
        for (int k = 0; k < 8; k += 4) {
            r[k] = _mm256_unpacklo_epi64(t[k], t[k + 2]);
            r[k + 1] = _mm256_unpackhi_epi64(t[k], t[k + 2]);
            r[k + 2] = _mm256_unpacklo_epi64(t[k + 1], t[k + 3]);
            r[k + 3] = _mm256_unpackhi_epi64(t[k + 1], t[k + 3]);
        }
        for (int q = 0; q < 4; ++q) {
            x[q] = v(_mm256_permute2x128_si256(r[q], r[4 + q], 0x20));
            x[4 + q] = v(_mm256_permute2x128_si256(r[q], r[4 + q], 0x31));
        }
    }
    static void load(const BYTE* const* p, size_t at, V x[16])
    {
        transpose(p, at, x);
        transpose(p, at + 32, x + 8);
    }
};

#include "LaneMd5Impl.h"

}  // namespace

void md5BlocksAvx2(const BYTE* const* blocks, const size_t* lengths, size_t count, BYTE* out)
{
    digestAll(blocks, lengths, count, out);
}
