// md5Lanes with AVX2: 8 lanes. Built with -mavx2; called only where the
// processor has it (LaneMd5.cpp).
#include <immintrin.h>

#include "Types.h"

namespace storageemu {
namespace {

struct Lanes {
    typedef unsigned V __attribute__((vector_size(32)));
    static const unsigned W = 8;
    static V load(const BYTE* p, const int* offsets, int word)
    {
        const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets));
        return __builtin_bit_cast(V, _mm256_i32gather_epi32(reinterpret_cast<const int*>(p + 4 * word), index, 1));
    }
};

}  // namespace
}  // namespace storageemu

#include "LaneMd5Impl.h"

namespace storageemu {

void md5LanesAvx2(const BYTE* base, size_t stride, size_t len, size_t count, BYTE* out)
{
    digestAll(base, stride, len, count, out);
}

}  // namespace storageemu
