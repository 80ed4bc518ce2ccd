#include "SgDriverLinux.h"

#include <fcntl.h>
#include <scsi/scsi.h>
#include <sys/ioctl.h>
#include <unistd.h>

int LinuxSgDriver::open(const char* path, int flags) { return ::open(path, flags); }

int LinuxSgDriver::getIdLun(int fd, ScsiIdLun* idlun) { return ::ioctl(fd, SCSI_IOCTL_GET_IDLUN, idlun); }

ssize_t LinuxSgDriver::write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }

ssize_t LinuxSgDriver::read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }

int LinuxSgDriver::close(int fd) { return ::close(fd); }
