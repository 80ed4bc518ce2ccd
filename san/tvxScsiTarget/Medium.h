#ifndef TVX_SCSITARGET_MEDIUM_H
#define TVX_SCSITARGET_MEDIUM_H

// The bytes behind a disk: the image file (FileMedium) and the medium-error
// layer around it (BadSectors). The digest server reads through the same
// interface, so a digest over a bad sector fails as a READ of it does.

#include <string>

#include "DigestServer.h"
#include "Types.h"

namespace scsitarget {

class Medium : public storageemu::DigestMedium {
public:
    // Writes `len` bytes at `offset`: the number written, fewer on an error.
    virtual QWORD write(const BYTE* data, QWORD len, QWORD offset) = 0;
    // Makes the written bytes durable; false on an error.
    virtual bool flush() = 0;
};

// An image file or block device, opened read-write. Its size is fixed when it
// is opened: the disk's capacity.
class FileMedium : public Medium {
public:
    FileMedium() = default;
    ~FileMedium() override;
    FileMedium(const FileMedium&) = delete;
    FileMedium& operator=(const FileMedium&) = delete;

    // False with a message when `path` cannot be opened, is neither a
    // regular file nor a block device, or is not a non-zero number of
    // 512-byte sectors.
    bool open(const std::string& path, std::string* error);

    bool size(QWORD* bytes) override;
    QWORD read(BYTE* data, QWORD len, QWORD offset) override;
    QWORD write(const BYTE* data, QWORD len, QWORD offset) override;
    bool flush() override;

private:
    int fd_ = -1;
    QWORD size_ = 0;
};

// Sectors FIRST to LAST (512 bytes each) of the medium below cannot be read:
// a read that reaches them returns the bytes before the first of them.
// Writes pass.
class BadSectors : public Medium {
public:
    BadSectors(Medium& below, QWORD first, QWORD last) : below_(below), first_(first), last_(last) {}

    bool size(QWORD* bytes) override { return below_.size(bytes); }
    QWORD read(BYTE* data, QWORD len, QWORD offset) override;
    QWORD write(const BYTE* data, QWORD len, QWORD offset) override { return below_.write(data, len, offset); }
    bool flush() override { return below_.flush(); }

private:
    Medium& below_;
    QWORD first_, last_;
};

}  // namespace scsitarget

#endif
