#ifndef TVX_DEVICEIO_H
#define TVX_DEVICEIO_H

// Whole-block transfers at a device's current position, as the stages make
// them: a device may move fewer bytes than asked in one call.

// Reads until `nbytes` have arrived or the data ends: the bytes read (fewer
// at the end of the device), or -1 when a read fails (errno tells why).
int readn(int fd, void* vptr, int nbytes);

// Writes until `nbytes` have gone: `nbytes`, or what the failing write
// returned (-1 with errno, or 0 when the device took nothing).
int writen(int fd, const void* vptr, int nbytes);

#endif
