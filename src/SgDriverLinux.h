#ifndef TVX_SGDRIVERLINUX_H
#define TVX_SGDRIVERLINUX_H

#include "SgDriver.h"

// The SCSI generic layer of a real host: the system calls themselves.
class LinuxSgDriver : public SgDriver {
public:
    int open(const char* path, int flags) override;
    int getIdLun(int fd, ScsiIdLun* idlun) override;
    ssize_t write(int fd, const void* buf, size_t count) override;
    ssize_t read(int fd, void* buf, size_t count) override;
    int close(int fd) override;
    int setBlocking(int fd) override;
    int describe(int fd, DeviceFacts* facts) override;
    std::vector<int> genericNodes() override;
};

// The facts of a real descriptor, as LinuxSgDriver::describe gives them:
// for a block device MAJ:MIN, "/sys/dev/block/MAJ:MIN/partition" marks a
// partition and "/sys/dev/block/MAJ:MIN/device/scsi_generic/sgN" names the
// disk's SCSI generic node. Shared with the emulated layer, whose disks
// other than its own nodes are real.
int describeRealDevice(int fd, DeviceFacts* facts);
// N of a node name "sgN" (N decimal without leading zeros), or -1.
int genericNodeNumber(const char* name);
// fcntl(fd, F_SETFL) without O_NONBLOCK on a real descriptor.
int setRealBlocking(int fd);

#endif
