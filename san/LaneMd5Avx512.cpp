// md5Lanes with AVX-512: 16 lanes. Built with -mavx512f; called only where the
// processor has it (LaneMd5.cpp).
#include <immintrin.h>

#include "Types.h"

namespace storageemu {
namespace {

struct Lanes {
    // Two registers per vector: two independent chains of steps in flight.
    typedef unsigned V __attribute__((vector_size(128)));
    typedef unsigned Half __attribute__((vector_size(64)));
    static const unsigned W = 32;
    static Half gather(const BYTE* p, const int* offsets)
    {
        const __m512i index = _mm512_loadu_si512(offsets);
        return __builtin_bit_cast(Half, _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF, index, p, 1));
    }
    static V load(const BYTE* p, const int* offsets, int word)
    {
        const Half lo = gather(p + 4 * word, offsets);
        const Half hi = gather(p + 4 * word, offsets + 16);
        return V{lo[0], lo[1], lo[2],  lo[3],  lo[4],  lo[5],  lo[6],  lo[7],  lo[8],  lo[9],  lo[10],
                 lo[11], lo[12], lo[13], lo[14], lo[15], hi[0], hi[1], hi[2], hi[3], hi[4], hi[5],
                 hi[6], hi[7], hi[8], hi[9], hi[10], hi[11], hi[12], hi[13], hi[14], hi[15]};
    }
};

}  // namespace
}  // namespace storageemu

#include "LaneMd5Impl.h"

namespace storageemu {

void md5LanesAvx512(const BYTE* base, size_t stride, size_t len, size_t count, BYTE* out)
{
    digestAll(base, stride, len, count, out);
}

}  // namespace storageemu
