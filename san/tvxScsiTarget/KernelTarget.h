#ifndef TVX_SCSITARGET_KERNELTARGET_H
#define TVX_SCSITARGET_KERNELTARGET_H

// The kernel's SCSI target as this tool sets it up through configfs: the
// modules, one userspace-backstore HBA of its own (core/user_N), and per disk
// a backstore device (its uio ring) and a loopback target whose LUN 0 is that
// device, which makes the kernel scan it as a local SCSI disk. Everything
// created is recorded and removed in reverse order by teardown(), also after
// a set-up that failed half-way.
//
// Order that the kernel needs: the backstore is enabled (its uio device
// appears), its ring is served, and only then is the LUN linked: the link
// makes the kernel scan the disk (INQUIRY, READ CAPACITY, the partition
// table), and a ring nobody serves holds the link some 30 s and fails the
// scan. The nexus must exist before the link, or the scan fails.

#include <functional>
#include <string>
#include <vector>

#include "Types.h"

namespace scsitarget {

// The uio device of a backstore, mapped.
struct UioMap {
    int fd = -1;
    BYTE* map = nullptr;
    size_t size = 0;
};

// The nodes the kernel made for a linked disk.
struct DiskNodes {
    std::string address;  // H:C:T:L
    std::string block;    // /dev/sdX
    std::string generic;  // /dev/sgN
};

class KernelTarget {
public:
    KernelTarget();
    ~KernelTarget();  // teardown()
    KernelTarget(const KernelTarget&) = delete;
    KernelTarget& operator=(const KernelTarget&) = delete;

    // Loads the target's modules unless they are there (explicitly, as an
    // initramfs needs: configfs, sd_mod, sg, target_core_mod,
    // target_core_user, tcm_loop), mounts configfs when it is not, and
    // creates this process's HBA.
    bool start(std::string* error);

    // Creates backstore `k` of `bytes` bytes and maps its uio device.
    // `timeOutS` (when not 0) is the backstore's command time-out.
    bool addBackstore(unsigned k, QWORD bytes, unsigned timeOutS, UioMap* uio, std::string* error);
    // Unmaps and closes the uio device of backstore `k` (its ring no longer
    // served); teardown() does it too.
    void releaseUio(unsigned k);

    // Creates loopback target `k` with its nexus and links backstore `k` as
    // its LUN 0; the kernel scans the disk during the link. Then finds its
    // nodes and waits (bounded) until both are in /dev.
    bool linkDisk(unsigned k, DiskNodes* nodes, std::string* error);

    // Removes everything created, newest first. `beforeBackstores` runs once
    // every LUN is gone and before the first backstore is removed: where the
    // caller stops serving the rings (the kernel still sends the disks
    // commands while they are being removed, SYNCHRONIZE CACHE among them).
    void teardown(const std::function<void()>& beforeBackstores = nullptr);

private:
    std::string hba_;  // configfs path of the HBA
    // Undo steps, in the order the things were made. `lun` marks the steps
    // of the loopback side.
    struct Step {
        std::function<void()> undo;
        bool lun;
    };
    std::vector<Step> steps_;
    std::vector<UioMap> uios_;
};

}  // namespace scsitarget

#endif
