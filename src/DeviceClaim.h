#ifndef TVX_DEVICECLAIM_H
#define TVX_DEVICECLAIM_H

#include <string>

// The exclusive claim of a destination block device for the time a job
// writes it. The kernel grants one exclusive open of a block device at a
// time, and none while the device, a partition of it or the disk it is a
// partition of is mounted or held by another driver (device-mapper, md, a
// swap area, another exclusive opener); a mount of it, or of a partition
// of it, fails while the claim is held. A plain open still succeeds beside
// the claim, so the local read stage's own open of the destination and a
// client's reads are unaffected.
//
// The claim belongs to one open file: it is the write stage's own
// descriptor, so it lasts exactly as long as the stage can write. Regular
// files have no such claim and are left as they are.

// `fd`, opened by openDevice with `flags` on the device named `device`
// ("destination disk PATH"): for a block device, reopened exclusively (the
// same device, through /proc/self/fd) and `fd` closed; for anything else
// `fd` itself. -1, `fd` closed and the cause clause in *cause, when the
// claim is refused ("DEVICE is in use (mounted or held by another
// driver)") or the reopen fails.
int claimExclusively(int fd, int flags, const std::string& device, std::string* cause);

#endif
