#ifndef TVX_LANEMD5_H
#define TVX_LANEMD5_H

// MD5 of many messages of one length at once, one message per SIMD lane: the
// storage server digests the 128 blocks of a read-ahead window this way, each
// block in its own lane, instead of one after another.

#include <cstddef>

#include "Types.h"

namespace storageemu {

// The digests of `count` messages of `len` bytes each: message k is the `len`
// bytes at base + k * stride, its RFC 1321 MD5 goes to out + 16 * k. `stride`
// times (count - 1) must stay below 2^31 (the messages lie in one buffer).
// Any thread; no state is kept between calls.
void md5Lanes(const BYTE* base, size_t stride, size_t len, size_t count, BYTE* out);

// How many messages one pass of md5Lanes digests together on this processor
// (16 with AVX-512, 8 with AVX2, else 4).
unsigned md5LaneWidth();

}  // namespace storageemu

#endif
