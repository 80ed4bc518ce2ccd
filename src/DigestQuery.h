#ifndef TVX_DIGESTQUERY_H
#define TVX_DIGESTQUERY_H

#include <string>
#include <vector>

#include "Types.h"

// One failed digest command: the window it asked for and why it failed, in
// words ("CHECK CONDITION, sense key 0x5 ILLEGAL REQUEST, ASC 0x20 ASCQ
// 0x00", "the device sent 1024 of 2048 bytes", ...).
struct DigestFailure {
    DWORD startSector;  // the window's first sector
    WORD sectorCount;   // sectors per block of the window
    std::string cause;
};

// The remote digest query: finds the SCSI generic node of a source disk and
// asks the storage server behind it for the MD5 digests of windows of 128
// blocks (SCSI READ BUFFER, vendor mode 01h), keeping the last window in a
// read-ahead cache. It uses no stage and no Controller, so the compare stage
// and the client's probe share it. Every system access goes through
// sgDriver(), so the same logic runs against the real driver, the emulated
// storage server and the tests' recording layers.
//
// The command travels through the driver's version-3 header (sg_io_hdr,
// interface 'S') by one write and one read, which keeps one command in
// flight while the caller works. A reply counts only when the command
// succeeded: the SCSI status, the host and driver status and the residual
// count are all 0 and no sense data came back. (The version-2 header shows
// none of a refusal in its `result`, and cannot tell a short transfer from a
// whole one; the bytes of a refused or short reply are whatever the
// descriptor's buffer held before.)
//
// Threads: the read-ahead cache and the command in flight are process-wide,
// without a lock. One thread at a time may use the query: the compare
// stage's thread while a job runs (the service runs one job at a time, and
// a job's stage starts only after the previous job's has ended), or the
// client's one thread.
class DigestQuery {
public:
    // Opens the SCSI generic node that addresses the same SCSI device as the
    // block device `sddev`, read-write and blocking: its descriptor, or -1
    // with no descriptor left open and, when `why` is given, the reason in
    // words. The node is the one sysfs names for the disk; where sysfs names
    // none, every "/dev/sgN" is scanned for the disk's SCSI address.
    // Candidates are opened without blocking, so a node held exclusively or
    // in error recovery is passed over instead of waited for.
    //
    // `forDigests`: the node will be asked for digests, which address
    // 512-byte sectors of the whole disk and must come from that very disk:
    // a partition, a disk whose logical blocks are not 512 bytes, and two
    // nodes with the disk's address are refused. Without it (a whole copy,
    // which asks nothing) any node that answers for the disk's address is
    // enough: the first one the scan finds.
    static int findNode(const char* sddev, std::string* why, bool forDigests = true);
    static int openSGbySD(const char* sddev) { return findNode(sddev, nullptr); }

    // The remote digest of `sector_count` sectors from `start_sector` into
    // the 16 bytes at `checksum`: 0, or 1 on failure with `checksum` and the
    // read-ahead cache untouched. Every command that fails on the way (this
    // block's, or the one asked ahead) is appended to `failures` when given.
    // A sector count of 0 (a block shorter than one sector, which can never
    // be judged equal) fails without a command.
    static int getChecksumAhead(int fd, DWORD start_sector, WORD sector_count, BYTE* checksum,
                                std::vector<DigestFailure>* failures = nullptr);
    // Whether getChecksumAhead answers these sectors without waiting for a
    // reply (from the read-ahead cache, or refused at once).
    static bool checksumAtHand(DWORD start_sector, WORD sector_count);
    // Sends the command for the window that follows the cached one, unless
    // the cache is empty, a command sent ahead is still unanswered, or that
    // window starts at or after `end_sector`. getChecksumAhead reads its
    // reply when it next needs a digest the cache does not hold: at most one
    // command is outstanding, and replies are read in command order. A
    // failed send leaves nothing outstanding and is appended to `failures`.
    static void askAhead(int fd, QWORD end_sector, std::vector<DigestFailure>* failures = nullptr);
    // Empties the process-wide read-ahead cache and forgets a command sent
    // ahead, so that a job is never answered from digests fetched before it
    // started.
    static void clearChecksumCache();

    // How long the driver lets one command take before it gives up on it.
    static const unsigned kCommandTimeoutMs = 60000;
};

#endif
