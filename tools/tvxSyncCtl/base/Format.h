#ifndef TVXSYNCCTL_FORMAT_H
#define TVXSYNCCTL_FORMAT_H

#include <cstdint>
#include <string>

// Sizes and times as the client writes them for people.

// "512 B", "1.5 KiB", "231.5 MiB", "1.8 TiB".
std::string formatBytes(uint64_t bytes);
// "45s", "3m07s", "2h05m".
std::string formatLeft(double seconds);

#endif
