#ifndef TVX_TMPFILES_H
#define TVX_TMPFILES_H

#include <sys/types.h>

#include <string>

// The service runs as root and keeps its files in the world-writable /tmp,
// where any user may plant a name first. These two writers never follow a
// symbolic link, write through a hard link, block on a FIFO, or write into a
// file that another user owns.

// Appends `text` to the existing regular file `path`. The file is never
// created. It is written only when it is a regular file with one link, owned
// by root or by this process's user; otherwise nothing is written. Returns
// whether the text was written. Safe from any thread (one write call).
bool appendToExistingFile(const char* path, const std::string& text);

// Replaces `path` with a new regular file holding `content` and mode `mode`:
// written to a fresh temporary in the same directory and renamed over the
// name, so a planted link is replaced, not followed, and readers never see a
// partial file. Returns whether it succeeded; on failure nothing is left.
bool replaceFile(const char* path, const std::string& content, mode_t mode);

// Removes temporaries of replaceFile(path) that a killed process left behind
// (only those owned by this process's user).
void removeStaleReplacements(const char* path);

#endif
