/*
 * Turns byte counts and durations into short text, choosing the unit by size.
 */
#include "Format.h"

#include <cmath>
#include <cstdio>

std::string formatBytes(uint64_t bytes)
{
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    // From 1024 up the loop runs at least once, so u is a valid index: 1536 becomes 1.5 with u 0,
    // "1.5 KiB".
    double v = static_cast<double>(bytes);
    int u = -1;
    while (v >= 1024 && u < 5) {
        v /= 1024;
        ++u;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", v, units[u]);
    return text;
}

std::string formatLeft(double seconds)
{
    // Written as a negation so that NaN becomes 0 as well as negatives.
    if (!(seconds >= 0)) seconds = 0;
    // Rounding comes before the unit is chosen, so 59.6 gives "1m00s" and not "60s".
    unsigned long long s = static_cast<unsigned long long>(std::llround(seconds));
    char text[48];
    if (s < 60) {
        std::snprintf(text, sizeof text, "%llus", s);
    } else if (s < 3600) {
        std::snprintf(text, sizeof text, "%llum%02llus", s / 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%lluh%02llum", s / 3600, s / 60 % 60);
    }
    return text;
}
