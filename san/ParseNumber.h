#ifndef TVX_SAN_PARSENUMBER_H
#define TVX_SAN_PARSENUMBER_H

#include <cerrno>
#include <cstdlib>

// The emulated SAN's command lines (tvxStorageEmu, tvxScsiTarget): a decimal
// number of at most `max`, digits only (no sign, no blanks). With `rest`,
// the number may be followed by more text, whose start goes to *rest;
// without, the text must end after it. False, and *value unchanged, when the
// text is not such a number.
inline bool parseNumber(const char* text, unsigned long long max, unsigned long long* value,
                        const char** rest = nullptr)
{
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || v > max) return false;
    if (rest != nullptr) *rest = end;
    else if (*end != '\0') return false;
    *value = v;
    return true;
}

#endif
