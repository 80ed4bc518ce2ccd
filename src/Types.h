#ifndef TVX_TYPES_H
#define TVX_TYPES_H

#include <cstdint>

// Unsigned integers of 8, 16, 32 and 64 bits. Byte positions and lengths on
// the devices are QWORD; sector numbers in the digest command are DWORD.
typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef std::uint64_t QWORD;

#endif
