#ifndef TVX_SCSITARGET_FAULTDISK_H
#define TVX_SCSITARGET_FAULTDISK_H

// The fault options as a layer around a disk: the storage server's digest
// commands (every READ BUFFER the disk receives, numbered from 0) can be
// answered with a unit attention, refused, cut short, delayed or never
// answered; every other command passes to the disk below unchanged. (Medium
// errors are a layer of the medium, Medium.h.)

#include <atomic>
#include <functional>
#include <string>

#include "ScsiDisk.h"

namespace scsitarget {

struct DigestFaults {
    long long unitAttentionAt = -1;  // --unit-attention-after N: command N only
    long long refuseFrom = -1;       // --refuse-digest-after N: command N and every later one
    long long shortAt = -1;          // --short-digest-after N: command N only, half its digests
    long long stallAt = -1;          // --stall-after N: command N only, never answered
    unsigned delayMs = 0;            // --delay-ms N: every digest reply waits N ms

    bool any() const
    {
        return unitAttentionAt >= 0 || refuseFrom >= 0 || shortAt >= 0 || stallAt >= 0 || delayMs > 0;
    }
};

class FaultDisk : public ScsiDisk {
public:
    // `note` receives one line for each fault applied (for the target's
    // standard error).
    FaultDisk(ScsiDisk& below, const DigestFaults& faults, std::function<void(const std::string&)> note);

    void execute(const ScsiCommand& command, ScsiResponse* response) override;

    // Digest commands received so far (read from any thread).
    unsigned long long digestCommands() const { return count_.load(); }

private:
    ScsiDisk& below_;
    const DigestFaults faults_;
    std::function<void(const std::string&)> note_;
    std::atomic<unsigned long long> count_;
};

}  // namespace scsitarget

#endif
