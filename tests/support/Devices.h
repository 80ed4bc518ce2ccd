#ifndef TVXTEST_DEVICES_H
#define TVXTEST_DEVICES_H

// Fixtures a test builds around the service: loop devices, files served by
// nbdkit through nbdfuse (faults on chosen ranges, failing writes or
// flushes, held requests), the scripts and maps that give those faults, a
// pids cgroup that limits threads for real, and a pseudo-terminal for a
// client's output. Each needs root and its tools (see the have* checks);
// each is torn down by its destructor, and every wait in it is bounded.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/Processes.h"

namespace tvxtest {

// True when this machine can make loop devices (root and /dev/loop-control).
bool haveLoopDevices();

// A loop device over an image file, detached by the destructor (its
// partitions with it).
class LoopDevice {
public:
    // readOnly: losetup -r; sectorSize: its logical block size (losetup
    // --sector-size), 0 for the default of 512. Check ok() afterwards.
    explicit LoopDevice(const std::string& image, bool readOnly = false, unsigned sectorSize = 0);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    bool ok() const { return !dev_.empty(); }
    const std::string& path() const { return dev_; }
    // Adds partition `number` over [start, start+length) bytes of the device
    // (the kernel's BLKPG, which needs no partition table) and waits up to
    // 5 s for its node: its path ("/dev/loop3p1"), "" when it failed.
    std::string addPartition(int number, unsigned long long start, unsigned long long length);

private:
    std::string dev_;
    std::vector<int> partitions_;  // added by addPartition
};

// A file system mounted at `at` (made when missing) in this test's own
// mount namespace: `mount MOUNTARGS AT`, the arguments before the mount
// point ("-t tmpfs -o size=64k tmpfs", "-o loop IMAGE" for an image file's
// file system through a loop device, which the unmount detaches).
// Unmounted by the destructor; check ok().
class Mount {
public:
    Mount(const std::string& mountArgs, const std::string& at);
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    bool ok() const { return ok_; }

private:
    std::string at_;
    bool ok_ = false;
};

// Tools the nbdkit fixtures need (root, /dev/fuse, nbdkit, nbdfuse).
bool haveNbdFuse();

// A file served by nbdkit (plugin and filters given as its arguments after
// `nbdkit --exit-with-parent`) through nbdfuse, as DIR/nbd/disk. Ready when
// nbdfuse has written its pid file and the file exists, within 5 s; when it
// is not, ok() is false and the test has a failure with nbdfuse's standard
// error. The destructor unmounts it (loop devices over the file must be gone
// first: they pin it) and waits up to 5 s for nbdfuse to exit before
// stopping it.
class NbdFile {
public:
    NbdFile(const std::string& dir, const std::vector<std::string>& nbdkitArgs);
    ~NbdFile();
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

private:
    std::string mount_;
    std::string path_;
    Child child_;
    bool ok_ = false;
};

// The control socket of nbdkit's pause filter (`--filter=pause ...
// pause-control=PATH`): hold (true) makes every request that arrives
// afterwards wait, release (false) lets them go. True when the filter
// acknowledged within `bound`.
bool nbdHold(const std::string& controlSocket, bool hold,
             std::chrono::milliseconds bound = std::chrono::milliseconds(5000));

// Writes a ddrescue map that marks [badStart, badStart+badLength) of a
// device of `size` bytes unreadable.
void writeBadRangeMap(const std::string& path, unsigned long long size, unsigned long long badStart,
                      unsigned long long badLength);

// Writes an nbdkit sh-plugin script serving `image`, whose reads of
// [badStart, badStart+badLength) fail with EIO (writes succeed), or whose
// writes there fail when `failWrites`.
void writeFaultScript(const std::string& path, const std::string& image, unsigned long long badStart,
                      unsigned long long badLength, bool failWrites);

// A pids cgroup of the test's own: a real limit on the tasks (threads) of
// the processes moved into it, under cgroup v1's pids hierarchy or a cgroup
// v2 root with the pids controller. Needs root; check ok(). The destructor
// moves whatever is still inside back to the parent and removes the group,
// trying for up to 5 s (a task that is exiting keeps it busy for a moment).
class PidsCgroup {
public:
    PidsCgroup();
    ~PidsCgroup();
    PidsCgroup(const PidsCgroup&) = delete;
    PidsCgroup& operator=(const PidsCgroup&) = delete;
    bool ok() const { return !dir_.empty(); }
    // Moves process `pid`, with all its threads, into the group.
    bool add(pid_t pid);
    // The tasks in the group now (pids.current), -1 when unreadable.
    long current() const;
    // Allows `max` tasks in the group; no limit when max < 0.
    bool setMax(long max);

private:
    std::string parent_;
    std::string dir_;
};

// A pseudo-terminal for a child's standard streams: the slave side is held
// open here too, so that what the child wrote stays readable after it has
// exited. Closed by the destructor.
class PseudoTerminal {
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;
    bool ok() const { return slave_ >= 0; }
    int master() const { return master_; }
    const std::string& slavePath() const { return slavePath_; }
    // The bytes of one read from the master side, "" when none arrive within
    // `wait`.
    std::string readSome(std::chrono::milliseconds wait);

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

}  // namespace tvxtest

#endif
