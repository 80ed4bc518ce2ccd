// libFuzzer target: parse_size against an independent reading of its rule
// (the leading integer, clamped to the signed 64-bit range, times the unit
// its next character names, modulo 2^64).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Controller.h"

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int digitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

QWORD reference(const char* s)
{
    const char* p = s;
    while (isSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digitValue(p[2]) < 16) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    const char* digits = p;
    // Magnitude, saturated just above 2^63 so that the clamp below sees it.
    unsigned __int128 magnitude = 0;
    while (digitValue(*p) < base) {
        magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digitValue(*p));
        if (magnitude > (static_cast<unsigned __int128>(1) << 64)) magnitude = static_cast<unsigned __int128>(1) << 64;
        ++p;
    }
    if (p == digits) return 0;  // no number: 0, whatever follows
    const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;  // |INT64_MIN|
    QWORD number;
    if (negative) {
        number = magnitude >= limit ? static_cast<QWORD>(INT64_MIN) : static_cast<QWORD>(-static_cast<int64_t>(magnitude));
    } else {
        number = magnitude >= limit ? static_cast<QWORD>(INT64_MAX) : static_cast<QWORD>(magnitude);
    }
    QWORD unit;
    switch (*p) {
    case '\0': unit = 1; break;
    case 'K': case 'k': unit = 1024; break;
    case 'M': case 'm': unit = 1048576; break;
    case 'G': case 'g': unit = 1073741824; break;
    default: unit = 0; break;
    }
    return unit * number;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An option value is a token of a request: a C string.
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* s = text.c_str();
    if (parse_size(s) != reference(s)) std::abort();
    return 0;
}
