// md5Lanes for any processor (4 lanes: SSE2 on x86-64), and the choice of the
// widest unit the processor runs.
#include "LaneMd5.h"

#include <cstring>

namespace storageemu {
namespace {

struct Lanes {
    typedef unsigned V __attribute__((vector_size(16)));
    static const unsigned W = 4;
    static DWORD word(const BYTE* p)
    {
        // Copied bytewise because a message may start at any alignment.
        DWORD x;
        std::memcpy(&x, p, sizeof x);
        return x;
    }
    static V load(const BYTE* p, const int* offsets, int i)
    {
        // i counts 32-bit words, so word 3 lies 12 bytes into each lane's chunk.
        p += 4 * i;
        return V{word(p + offsets[0]), word(p + offsets[1]), word(p + offsets[2]), word(p + offsets[3])};
    }
};

}  // namespace
}  // namespace storageemu

#include "LaneMd5Impl.h"

namespace storageemu {

#if defined(__x86_64__)
void md5LanesAvx512(const BYTE* base, size_t stride, size_t len, size_t count, BYTE* out);
void md5LanesAvx2(const BYTE* base, size_t stride, size_t len, size_t count, BYTE* out);
#endif

namespace {

typedef void (*LaneFunction)(const BYTE*, size_t, size_t, size_t, BYTE*);

struct Choice {
    LaneFunction run;
    unsigned width;
};

// Tests the widest unit first, as a processor with AVX-512 also reports AVX2. The fallback
// digestAll is the one built in this unit from the 4-lane Lanes above.
Choice choose()
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return {md5LanesAvx512, 16};
    if (__builtin_cpu_supports("avx2")) return {md5LanesAvx2, 8};
#endif
    return {digestAll, 4};
}

const Choice& chosen()
{
    // Initialised once, on first use, even when several threads arrive together; later calls only
    // read it.
    static const Choice c = choose();
    return c;
}

}  // namespace

void md5Lanes(const BYTE* base, size_t stride, size_t len, size_t count, BYTE* out)
{
    if (count > 0) chosen().run(base, stride, len, count, out);
}

unsigned md5LaneWidth() { return chosen().width; }

}  // namespace storageemu
