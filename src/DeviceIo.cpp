#include "DeviceIo.h"

#include <unistd.h>

int readn(int fd, void* vptr, int nbytes)
{
    char* ptr = static_cast<char*>(vptr);
    int nleft = nbytes;
    while (nleft > 0) {
        ssize_t nread = ::read(fd, ptr, static_cast<size_t>(nleft));
        if (nread < 0) return -1;
        if (nread == 0) break;
        nleft -= static_cast<int>(nread);
        ptr += nread;
    }
    return nbytes > 0 ? nbytes - nleft : 0;
}

int preadn(int fd, void* vptr, int nbytes, off_t offset)
{
    char* ptr = static_cast<char*>(vptr);
    int nleft = nbytes;
    while (nleft > 0) {
        ssize_t nread = ::pread(fd, ptr, static_cast<size_t>(nleft), offset + (nbytes - nleft));
        if (nread < 0) return -1;
        if (nread == 0) break;
        nleft -= static_cast<int>(nread);
        ptr += nread;
    }
    return nbytes > 0 ? nbytes - nleft : 0;
}

int pwriten(int fd, const void* vptr, int nbytes, off_t offset)
{
    const char* ptr = static_cast<const char*>(vptr);
    int nleft = nbytes;
    while (nleft > 0) {
        ssize_t nwritten = ::pwrite(fd, ptr, static_cast<size_t>(nleft), offset + (nbytes - nleft));
        if (nwritten <= 0) return static_cast<int>(nwritten);
        nleft -= static_cast<int>(nwritten);
        ptr += nwritten;
    }
    return nbytes > 0 ? nbytes : 0;
}
