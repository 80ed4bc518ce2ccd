#ifndef TVXSYNCCTL_PROBE_H
#define TVXSYNCCTL_PROBE_H

#include <cstdint>
#include <cstdio>
#include <string>

// `tvxSyncCtl probe`: checks that the storage server behind a source disk
// answers the digest command as the service's compare mode needs. It finds
// the disk's SCSI generic node and, for windows of 128 blocks at the start,
// the middle and the end of the disk (within the first 2 TiB, which the
// command can address), asks for the digests exactly as the compare stage
// does and compares each with the MD5 of the same sectors read on this host.
// Of a larger disk it says how much the digests reach.
struct ProbeOptions {
    std::string source;
    uint32_t blockSize = 65536;  // a multiple of 512 below 256 KiB
};

// The digest command's start sector has 32 bits: its digests reach the
// first 2 TiB of a source (2^32 sectors of 512 bytes), and compare mode no
// further.
const uint64_t kDigestReach = (uint64_t(1) << 32) * 512;

// Runs the probe, writing its report to `out` and problems to `err`.
// Returns the exit status: 0 every digest matched, 1 the storage server does
// not answer as needed (no node, a failed command, a wrong digest; the first
// one is named), 2 the source or the block size cannot be used.
int runProbe(const ProbeOptions& options, FILE* out, FILE* err);

// Whether the storage server behind `source` answers the digest command:
// one window of 128 blocks of `blockSize` bytes (a multiple of 512 below
// 256 KiB; 64 KiB otherwise) from byte `offset`, as a compare-mode job's
// first command asks. False with what did not answer in *why. One command,
// bounded by the command time-out.
bool digestsAnswer(const std::string& source, uint64_t offset, uint32_t blockSize, std::string* why);

#endif
