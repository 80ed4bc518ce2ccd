// md5Blocks in the processor's 128-bit vectors (4 lanes: SSE2 on x86-64),
// the single-block path, and the choice of the widest unit the processor
// runs.
#include "LaneMd5.h"

#include <atomic>
#include <cstring>
#include <initializer_list>

#include "zolmar_md5.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define TVX_LANES 1
#else
// The lane units read message words in the host's order: on any other host
// every block goes through zolmar_md5.
#define TVX_LANES 0
#endif

#if defined(__x86_64__)
void md5BlocksAvx512(const BYTE* const* blocks, const size_t* lengths, size_t count, BYTE* out);
void md5BlocksAvx2(const BYTE* const* blocks, const size_t* lengths, size_t count, BYTE* out);
#endif

namespace {

#if TVX_LANES
#include "LaneMd5Rounds.h"

typedef unsigned Vec __attribute__((vector_size(16)));

struct Lanes : PlainRounds<Vec> {
    typedef Vec V;
    static const unsigned W = 4;
    static const unsigned G = 2;

    // Words 4h to 4h + 3 of each lane's chunk (in the word order of a
    // little-endian host), transposed 4 x 4.
    static void transpose(const BYTE* const* p, size_t at, V* x)
    {
        V r[4];
        for (int j = 0; j < 4; ++j) std::memcpy(&r[j], p[j] + at, sizeof r[j]);
        const V t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
        const V t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
        const V t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
        const V t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
        x[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
        x[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        x[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
        x[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    }
    static void load(const BYTE* const* p, size_t at, V x[16])
    {
        for (int h = 0; h < 4; ++h) transpose(p, at + 16 * h, x + 4 * h);
    }
};

#include "LaneMd5Impl.h"
#endif

// Each block by zolmar_md5, one after another.
void digestEach(const BYTE* const* blocks, const size_t* lengths, size_t count, BYTE* out)
{
    for (size_t k = 0; k < count; ++k) {
        md5_state st;
        zolmar_md5(&st, nullptr, 0);
        // zolmar_md5 takes at most 2^32 - 1 bytes a call; a piece of 0 bytes
        // would finalise.
        const size_t kPiece = size_t(1) << 30;
        for (size_t done = 0; done < lengths[k]; done += kPiece) {
            const size_t n = lengths[k] - done < kPiece ? lengths[k] - done : kPiece;
            zolmar_md5(&st, const_cast<BYTE*>(blocks[k] + done), static_cast<unsigned>(n));
        }
        zolmar_md5(&st, out + 16 * k, 0);
    }
}

typedef void (*Unit)(const BYTE* const*, const size_t*, size_t, BYTE*);

struct Choice {
    Unit run;
    unsigned width;
};

#if defined(__x86_64__)
bool runs(unsigned lanes)
{
    __builtin_cpu_init();
    switch (lanes) {
    case 16: return __builtin_cpu_supports("avx512f");
    case 8: return __builtin_cpu_supports("avx2");
    case 4: return true;
    default: return false;
    }
}
#else
bool runs(unsigned lanes) { return TVX_LANES && lanes == 4; }
#endif

Choice unitOf(unsigned lanes)
{
    switch (lanes) {
#if defined(__x86_64__)
    case 16: return {md5BlocksAvx512, 16};
    case 8: return {md5BlocksAvx2, 8};
#endif
#if TVX_LANES
    case 4: return {digestAll, 4};
#endif
    default: return {digestEach, 1};
    }
}

Choice widest()
{
    for (unsigned lanes : {16u, 8u, 4u})
        if (runs(lanes)) return unitOf(lanes);
    return unitOf(1);
}

const Choice& processorChoice()
{
    static const Choice c = widest();
    return c;
}

// A test's choice (md5UseLaneWidth), or null for the processor's.
std::atomic<const Choice*> forced{nullptr};

const Choice& chosen()
{
    const Choice* c = forced.load(std::memory_order_acquire);
    return c != nullptr ? *c : processorChoice();
}

}  // namespace

void md5Blocks(const BYTE* const* blocks, const size_t* lengths, size_t count, BYTE* out)
{
    // One block fills one lane: zolmar_md5's scalar chain of steps is shorter
    // than a vector's.
    if (count == 1) digestEach(blocks, lengths, count, out);
    else if (count > 1) chosen().run(blocks, lengths, count, out);
}

unsigned md5LaneWidth() { return chosen().width; }

bool md5UseLaneWidth(unsigned lanes)
{
    if (lanes == 0) {
        forced.store(nullptr, std::memory_order_release);
        return true;
    }
    if (!runs(lanes)) return false;
    static const Choice units[] = {unitOf(4), unitOf(8), unitOf(16)};
    for (const Choice& c : units) {
        if (c.width == lanes) {
            forced.store(&c, std::memory_order_release);
            return true;
        }
    }
    return false;
}
