#ifndef TVXSYNCCTL_ATOMICFILE_H
#define TVXSYNCCTL_ATOMICFILE_H

#include <sys/types.h>

#include <string>

// Replaces the file `path` with `text` so that a reader sees either the old
// file or the whole new one, and the new one has reached the disk when this
// returns true: a temporary file in the same directory, with mode `mode`,
// written and flushed, renamed over `path`, then the directory flushed.
// False with *error naming the path and the cause otherwise (the old file
// stays; the temporary is removed).
bool replaceFile(const std::string& path, const std::string& text, mode_t mode, std::string* error);

#endif
