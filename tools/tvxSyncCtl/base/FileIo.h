#ifndef TVXSYNCCTL_FILEIO_H
#define TVXSYNCCTL_FILEIO_H

#include <string>

// Writes all of `data` to `fd`, again after a short write or an interrupted
// one. False (errno set) when a write fails or takes nothing.
bool writeAll(int fd, const std::string& data);

// The directory part of `path` ("." when it has none).
std::string directoryOf(const std::string& path);

#endif
