/*
 * Applies at most one content fault to a numbered digest command, then independently marks the
 * response as held or delayed, so one reply can be both refused and late.
 */
#include "FaultDisk.h"

#include <utility>

#include "DigestServer.h"

namespace scsitarget {

using namespace storageemu;

FaultDisk::FaultDisk(ScsiDisk& below, const DigestFaults& faults, std::function<void(const std::string&)> note)
    : below_(below), faults_(faults), note_(std::move(note)), count_(0), stallEnded_(false)
{
}

void FaultDisk::execute(const ScsiCommand& c, ScsiResponse* r)
{
    if (c.cdbLength == 0 || c.cdb[0] != kReadBufferOpcode) return below_.execute(c, r);

    // fetch_add returns the old count, so the first command is 1 and concurrent callers get
    // distinct numbers.
    const long long n = static_cast<long long>(count_.fetch_add(1)) + 1;
    const std::string name = "digest command " + std::to_string(n);
    if (n == faults_.unitAttentionAt) {
        r->checkCondition(kPowerOnReset);
        // Without the >= 0 test the default -1 would refuse everything; with 2, commands 1 and 2
        // pass and 3 is refused.
        note_(name + ": unit attention");
    } else if (faults_.refuseAfter >= 0 && n > faults_.refuseAfter) {
        r->checkCondition(kInvalidField);
        note_(name + ": refused");
    } else {
        below_.execute(c, r);
        if (n == faults_.shortAt && r->status == kStatusGood) {
            r->dataIn /= 2;
            note_(name + ": " + std::to_string(r->dataIn) + " bytes sent");
        }
    }
    // After endStall() both hold branches are skipped, leaving only the delay.
    const bool stalled = !stallEnded_.load();
    if (stalled && n == faults_.stallAt) {
        r->hold = Hold::Forever;
        note_(name + ": held, never answered");
    } else if (stalled && faults_.stallAfter >= 0 && n > faults_.stallAfter) {
        r->hold = Hold::Forever;
        note_(name + ": held until SIGUSR1");
    } else if (faults_.delayMs > 0) {
        r->hold = Hold::Delay;
        r->delayMs = faults_.delayMs;
    }
}

}  // namespace scsitarget
