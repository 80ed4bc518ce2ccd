#ifndef TVX_SCSITARGET_FAULTDISK_H
#define TVX_SCSITARGET_FAULTDISK_H

// The fault options as a layer around a disk: the storage server's digest
// commands (every READ BUFFER the disk receives, numbered from 1) can be
// answered with a unit attention, refused, cut short, delayed, held until
// the stall ends or never answered; every other command passes to the disk
// below unchanged. (Medium errors are a layer of the medium, Medium.h.)
// The options' words are the storage emulator's: "-at N" the Nth command
// only, "-after N" every command after the Nth.

#include <atomic>
#include <functional>
#include <string>

#include "ScsiDisk.h"

namespace scsitarget {

// -1: the fault is not asked for.
struct DigestFaults {
    long long unitAttentionAt = -1;  // --unit-attention-at N: command N only
    long long refuseAfter = -1;      // --refuse-after N: every command after the Nth
    long long shortAt = -1;          // --short-at N: command N only, half its digests
    long long stallAt = -1;          // --stall-at N: command N only, never answered
    long long stallAfter = -1;       // --stall-after N: every command after the Nth, held until the stall ends
    unsigned delayMs = 0;            // --delay-ms N: every digest reply waits N ms

    bool any() const
    {
        return unitAttentionAt >= 0 || refuseAfter >= 0 || shortAt >= 0 || stalls() || delayMs > 0;
    }
    bool stalls() const { return stallAt >= 0 || stallAfter >= 0; }
};

class FaultDisk : public ScsiDisk {
public:
    // `note` receives one line for each fault applied (for the target's
    // standard error).
    FaultDisk(ScsiDisk& below, const DigestFaults& faults, std::function<void(const std::string&)> note);

    void execute(const ScsiCommand& command, ScsiResponse* response) override;

    // Digest commands received so far (read from any thread).
    unsigned long long digestCommands() const { return count_.load(); }

    // Ends the stall (SIGUSR1, from the main thread): no command is held
    // from now on. The commands held so far are the ring's to answer
    // (TcmuRing::releaseHeld).
    void endStall() { stallEnded_.store(true); }

private:
    ScsiDisk& below_;
    const DigestFaults faults_;
    std::function<void(const std::string&)> note_;
    std::atomic<unsigned long long> count_;
    std::atomic<bool> stallEnded_;
};

}  // namespace scsitarget

#endif
