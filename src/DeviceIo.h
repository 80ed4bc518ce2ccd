#ifndef TVX_DEVICEIO_H
#define TVX_DEVICEIO_H

// Whole-block transfers as the stages make them: a device may move fewer
// bytes than asked in one call.

#include <sys/types.h>

// Reads at the device's current position until `nbytes` have arrived or the
// data ends: the bytes read (fewer at the end of the device), or -1 when a
// read fails (errno tells why).
int readn(int fd, void* vptr, int nbytes);

// readn at byte `offset` (pread: one system call a piece, and the device's
// position is neither used nor moved).
int preadn(int fd, void* vptr, int nbytes, off_t offset);

// Writes at byte `offset` until `nbytes` have gone (pwrite): `nbytes`, or
// what the failing write returned (-1 with errno, or 0 when the device took
// nothing).
int pwriten(int fd, const void* vptr, int nbytes, off_t offset);

#endif
