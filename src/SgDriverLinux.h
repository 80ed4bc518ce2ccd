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
};

#endif
