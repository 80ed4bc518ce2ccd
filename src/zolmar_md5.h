#ifndef TVX_ZOLMAR_MD5_H
#define TVX_ZOLMAR_MD5_H

#include "Types.h"

// MD5 (RFC 1321) of one message, with one deliberate limit: the length field
// of the last block carries only the low 32 bits of the bit count and
// tot_bytes counts modulo 2^32, so messages of 2^29 bytes or more get digests
// that differ from RFC 1321. The storage server computes exactly this, so the
// limit is part of the contract, not a defect.
//
// The caller owns the state. One state serves one message: initialise, absorb
// any number of pieces, finalise once. No global state is written, so any
// number of threads may digest at once, each with its own state.
struct md5_state {
    DWORD hash[4];      // chaining words A, B, C, D; the digest after finalisation
    DWORD tot_bytes;    // message bytes absorbed, modulo 2^32
    BYTE byte_buf[64];  // the pending partial block: tot_bytes % 64 bytes
};

// buf == nullptr: initialise (len ignored).
// buf != nullptr, len == 0: finalise, writing the 16 digest bytes to buf.
// buf != nullptr, len > 0: absorb len bytes.
void zolmar_md5(md5_state* state, unsigned char* buf, unsigned int len);

// The MD5 compression step on 64 bytes at bytes64 (need not be aligned).
// Neither reads nor changes tot_bytes.
void md5_block(md5_state* state, const unsigned char* bytes64);

// Little-endian conversion between four bytes and a 32-bit word.
unsigned int get_long_intel(const unsigned char* bytes);
void put_long_intel(unsigned char* bytes, unsigned int x);

#endif
