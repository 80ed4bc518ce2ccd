#ifndef TVX_LANEMD5_H
#define TVX_LANEMD5_H

// MD5 of several blocks at once, one block per vector lane: the compare
// stage digests the blocks waiting in its queue together, the storage
// emulator the 128 blocks of a read-ahead window, the client's probe the
// blocks of a window it read. One step of MD5 depends on the one before, so
// one block at a time leaves a processor's vector units idle; blocks in
// lanes go through the steps side by side.
//
// The lane units are built each for its own instruction set (AVX-512: 16
// lanes, AVX2: 8, else 4 in the processor's 128-bit vectors) and the widest
// one the processor runs is chosen once, at the first call.

#include <cstddef>

#include "Types.h"

// The digests of `count` blocks: block k is the lengths[k] bytes at
// blocks[k] (any address: the blocks need not be adjacent, aligned, or of
// one length; blocks[k] may be null when lengths[k] is 0); its 16 digest
// bytes go to out + 16 * k. Each digest equals zolmar_md5's of the same
// bytes, which is RFC 1321 MD5 for blocks below 2^29 bytes (above, the
// length field carries only the low 32 bits of the bit count, as the storage
// server computes it). A single block, and every block on a processor
// without a lane unit, is digested by zolmar_md5 itself.
//
// Any thread; no state is kept between calls.
void md5Blocks(const BYTE* const* blocks, const size_t* lengths, size_t count, BYTE* out);

// How many blocks one vector of the chosen unit digests side by side (16, 8
// or 4; 1 where there is no lane unit).
unsigned md5LaneWidth();

// For tests: digest with the unit of `lanes` lanes (4, 8 or 16) instead of
// the widest, so that the narrower units are checked on a processor that
// would never choose them; 0 gives the processor's choice back. False, and
// no change, when this processor cannot run that unit. Called while no other
// thread digests.
bool md5UseLaneWidth(unsigned lanes);

#endif
