#ifndef TVXSYNCCTL_DISKCHECKS_H
#define TVXSYNCCTL_DISKCHECKS_H

#include <string>

#include "Device.h"
#include "Job.h"

// The checks of `sync` on the two disks before it sets a job up, each a
// refusal with the reason named rather than a job that fails after it
// started: a range that does not fit the disks, a destination in use, and a
// source that has no SCSI generic node the service can use.

// Whether the range of `job` fits the source `src` and the destination
// `dst`: "" when it does, else one sentence saying how it does not. Without
// `lengthGiven` the length becomes the source's size less the source offset
// first. Two overlapping ranges of one disk do not fit either, also where
// the two are different disks over the same bytes (DeviceInfo::store: an
// image and a loop device over it, two loop devices over one image, a
// partition of either), nor does a range of no bytes (nothing to sync).
std::string fitProblem(JobParams* job, bool lengthGiven, const DeviceInfo& src, const DeviceInfo& dst);

// What holds a destination block device, as the system shows it: the
// client's check before it sets up a job, so that a disk in use is refused
// with what uses it named. (The service claims the destination exclusively
// when its job writes it, and fails a job whose destination is in use: the
// final word, also for what the system does not list, such as another
// program's exclusive open.)
//
// For a block device `path`, the devices looked at are the device itself,
// the disk it is a partition of, and, for a whole disk, its partitions
// (writing a partition does not touch its siblings, so they are not
// looked at). Each is in use when
//  - it is mounted (the mount table names it: by its device number or by
//    its source path), or
//  - another driver holds it (sysfs lists a holder: device-mapper, md,
//    bcache, ...), or
//  - it is an active swap area (/proc/swaps).
// "" when nothing holds it, and for anything that is not a block device
// (an image file has no claim); else one sentence naming every holder
// found: "/dev/loop0p1 is mounted on /mnt/data".
std::string diskInUse(const std::string& path);

// The refusal of a destination in use (diskInUse), as one sentence; "" when
// nothing holds it.
std::string destinationProblem(const std::string& dest);

// The refusal of a source whose SCSI generic node the job cannot have, as
// one sentence; "" when it can. The service looks the node up in both
// modes: a whole copy needs a node that answers for the source's SCSI
// address; compare mode needs the disk's own node (not a partition's, no
// logical blocks other than 512 bytes, no second node with that address)
// and a storage server that answers one window of digests from the job's
// first block. The advice to leave out --microscan is given only where a
// whole copy would run.
std::string sourceNodeProblem(const JobParams& job);

#endif
