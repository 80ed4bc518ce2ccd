#ifndef TVX_DEVICEIO_H
#define TVX_DEVICEIO_H

#include <sys/types.h>

#include <string>

#include "Types.h"

// A stage's device: opening it, whole-block transfers as the stages make
// them (a device may move fewer bytes than asked in one call), and the words
// for what went wrong. `device` names a device the way cause lines do
// (Controller::logCause): "source disk PATH" or "destination disk PATH".

// Opens `path` with `flags` (O_RDONLY or O_WRONLY) without waiting in open:
// a FIFO (or a device whose open waits for a peer) would hold the stage
// there for ever. The device is opened with O_NONBLOCK, checked to be a
// regular file or a block device (or a directory, whose reads then fail with
// EISDIR as the stage reports them), and then switched back to blocking
// transfers. Returns the descriptor, or -1 with the cause clause in *cause.
int openDevice(const std::string& path, int flags, const std::string& device, std::string* cause);

// What the stages can use as a disk: "" when `mode` (a st_mode) is a regular
// file or a block device, else the cause clause ("DEVICE is a FIFO, not a
// block device or a regular file").
std::string deviceTypeProblem(const std::string& device, mode_t mode);

// Reads at byte `offset` until `nbytes` have arrived or the data ends
// (pread: one system call a piece, and the device's position is neither
// used nor moved): the bytes read (fewer at the end of the device), or -1
// when a read fails (errno tells why).
int preadn(int fd, void* vptr, int nbytes, off_t offset);

// Writes at byte `offset` until `nbytes` have gone (pwrite): `nbytes`, or
// what the failing write returned (-1 with errno, or 0 when the device took
// nothing).
int pwriten(int fd, const void* vptr, int nbytes, off_t offset);

// The cause clause of a block at `position` of `device` that could not be
// read: `err` is the error number, or 0 when the read ended early after
// `got` bytes (the device ends inside the job's range).
std::string readCause(const std::string& device, QWORD position, int got, int err);

// The cause clause of a block at `position` of `device` that could not be
// written: `err` is the error number, or 0 when the device took nothing.
std::string writeCause(const std::string& device, QWORD position, int err);

#endif
