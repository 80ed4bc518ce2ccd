#ifndef TVX_SCSITARGET_IMAGEDISK_H
#define TVX_SCSITARGET_IMAGEDISK_H

// A SCSI disk of 512-byte logical blocks over a medium: the commands the
// Linux disk driver sends (README.md lists them), and the storage server's
// digest command through the shared digest server. Every other command is
// refused with CHECK CONDITION, ILLEGAL REQUEST, INVALID COMMAND OPERATION
// CODE.

#include <string>
#include <vector>

#include "Medium.h"
#include "ScsiDisk.h"

namespace scsitarget {

class ImageDisk : public ScsiDisk {
public:
    // `serial` names the disk in its INQUIRY pages (unit serial number and
    // device identification): at most 16 printable characters.
    ImageDisk(Medium& medium, const std::string& serial);

    void execute(const ScsiCommand& command, ScsiResponse* response) override;

    QWORD blocks() const { return blocks_; }

private:
    void inquiry(const ScsiCommand& c, ScsiResponse* r);
    void readCapacity10(const ScsiCommand& c, ScsiResponse* r);
    void readCapacity16(const ScsiCommand& c, ScsiResponse* r);
    void modeSense(const ScsiCommand& c, ScsiResponse* r, bool ten);
    void requestSense(const ScsiCommand& c, ScsiResponse* r);
    void readWrite(const ScsiCommand& c, ScsiResponse* r, QWORD lba, QWORD count, bool write);
    void synchronizeCache(ScsiResponse* r);
    void digest(const ScsiCommand& c, ScsiResponse* r);
    // Sends `data` (cut to the allocation length `alloc` and to the command's
    // buffer) as the data-in.
    void send(const ScsiCommand& c, ScsiResponse* r, const std::vector<BYTE>& data, size_t alloc);

    Medium& medium_;
    std::string serial_;
    QWORD blocks_;
    std::vector<BYTE> scratch_;  // the digest server's window
};

}  // namespace scsitarget

#endif
