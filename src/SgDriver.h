#ifndef TVX_SGDRIVER_H
#define TVX_SGDRIVER_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "Types.h"

// The 8 bytes SCSI_IOCTL_GET_IDLUN fills: a block device and the SCSI
// generic node of the same SCSI device report the same bytes. Compared as raw
// bytes. The fields are cut to 8 bits, so two devices can report the same
// bytes (LUNs or host numbers of 256 and more).
struct ScsiIdLun {
    BYTE target;
    BYTE lun;
    BYTE channel;
    BYTE host;
    DWORD id;
};
static_assert(sizeof(ScsiIdLun) == 8, "scsi_idlun is 8 bytes");

// What the system says about an open device, as far as the digest query
// cares.
struct DeviceFacts {
    bool blockDevice = false;
    bool partition = false;         // a partition of a disk, not the whole disk
    unsigned logicalBlockSize = 0;  // BLKSSZGET of a block device; 0 unknown
    int genericNode = -1;           // N of the disk's "/dev/sgN" as sysfs names it; -1 none
};

// The one seam between the remote digest query and the system: what the
// query asks of the SCSI generic layer. The query's own logic (the node
// lookup, the request bytes, the reply checks, the read-ahead cache) sits
// above it and is the same in every build. Each call has the meaning, return
// value and errno of the system call it is named after.
class SgDriver {
public:
    virtual ~SgDriver();
    virtual int open(const char* path, int flags) = 0;
    // ioctl(fd, SCSI_IOCTL_GET_IDLUN, idlun): 0, or -1 with errno.
    virtual int getIdLun(int fd, ScsiIdLun* idlun) = 0;
    virtual ssize_t write(int fd, const void* buf, size_t count) = 0;
    virtual ssize_t read(int fd, void* buf, size_t count) = 0;
    virtual int close(int fd) = 0;
    // fcntl(fd, F_SETFL) without O_NONBLOCK: 0, or -1 with errno.
    virtual int setBlocking(int fd) = 0;
    // fstat, sysfs and BLKSSZGET of the device open on `fd`: 0, or -1 with
    // errno when fstat fails. Facts the system does not give keep their
    // defaults.
    virtual int describe(int fd, DeviceFacts* facts) = 0;
    // N of every "/dev/sgN" that exists, ascending.
    virtual std::vector<int> genericNodes() = 0;
    // Why a call failed with `err` when the cause is the layer's own and not
    // the device's (the emulated layer: no storage emulator answers); ""
    // otherwise. The system's layer has no cause of its own: always "".
    virtual std::string layerProblem(int err);
};

// The layer in use: the one a test installed, else the executable's default.
SgDriver& sgDriver();
// Installs a layer (nullptr restores the default). Call before any stage
// thread starts; the caller keeps ownership.
void setSgDriver(SgDriver* driver);
// The executable's default layer, chosen at link time: the real system calls
// (the library tvxplatform_linux) or the emulated storage server
// (tvxplatform_emu, san/SgDefaultEmu.cpp).
SgDriver& defaultSgDriver();

#endif
