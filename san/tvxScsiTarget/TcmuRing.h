#ifndef TVX_SCSITARGET_TCMURING_H
#define TVX_SCSITARGET_TCMURING_H

// The command ring of one disk of the kernel's userspace backstore: the
// kernel puts SCSI commands into a ring in memory shared through a uio
// device (/dev/uioN) and raises an event; this handler runs each command on
// its disk, writes the answer into the ring, moves the ring's tail and
// writes to the device to tell the kernel. See the kernel's
// Documentation/target/tcmu-design.rst and linux/target_core_user.h.
//
// Answers a fault layer holds (Hold::Delay, Hold::Forever) are completed out
// of order when the kernel allows it (TCMU_MAILBOX_FLAG_CAP_OOOC): the next
// ring entry to retire carries whichever answer is ready, with that
// command's id. So a held digest command keeps only itself waiting, not the
// disk's reads and writes behind it.
//
// Threads: serve() runs on the disk's own thread and is the only one that
// touches the ring and the disk. releaseHeld() and stop() may be called from
// any thread; they set a flag and wake serve() through an eventfd.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ScsiDisk.h"

namespace scsitarget {

class TcmuRing {
public:
    // `map` is the uio device's map 0 (`mapSize` bytes), `uioFd` the open
    // device. Neither is owned.
    TcmuRing(BYTE* map, size_t mapSize, int uioFd, ScsiDisk& disk);
    ~TcmuRing();
    TcmuRing(const TcmuRing&) = delete;
    TcmuRing& operator=(const TcmuRing&) = delete;

    // Checks the mailbox (version, ring inside the map). False with a message.
    bool open(std::string* error);
    // Whether the kernel takes answers out of order.
    bool outOfOrder() const { return outOfOrder_; }

    // Serves the ring until stop(). False with a message when the ring is
    // found broken (an entry the kernel cannot have written); the disk's
    // commands then go unanswered until the kernel times them out.
    bool serve(std::string* error);

    // Answers every held command now, and every one held from now on at
    // once: before the target's disks are taken away, so that nothing waits
    // for an answer that would never come.
    void releaseHeld();
    // Makes serve() return (after it has answered what is ready).
    void stop();

private:
    using Clock = std::chrono::steady_clock;

    // A ring entry read but not yet passed by the tail.
    struct Slot {
        uint32_t offset;
        uint32_t length;
        bool command;  // a command entry, which must carry an answer when the tail passes it
        uint16_t cmdId;
    };
    // An answer not yet written into the ring.
    struct Answer {
        uint16_t cmdId;
        ScsiResponse response;
        size_t dataLength;  // the command's data buffer
        Clock::time_point due;
        bool forever;
    };

    // Reads the entries from the last one read up to the kernel's head and
    // runs their commands. False (with a message) on a broken entry.
    bool readEntries(std::string* error);
    void runCommand(uint32_t offset, uint32_t length, uint16_t cmdId);
    // Writes ready answers into the slots at the tail and moves it past them;
    // true when the tail moved.
    bool retire();
    // Which waiting answer may go into `slot` now, or -1.
    int readyAnswer(const Slot& slot, Clock::time_point now) const;
    void writeAnswer(const Slot& slot, const Answer& answer);
    // Milliseconds until the next delayed answer is due, or -1 for none.
    int nextDueMs(Clock::time_point now) const;

    BYTE* map_;
    size_t mapSize_;
    int uioFd_;
    int wakeFd_;
    ScsiDisk& disk_;
    BYTE* ring_;
    uint32_t ringSize_;
    bool outOfOrder_;
    bool readLen_;
    uint32_t scan_;  // ring offset of the next entry to read
    uint32_t tail_;  // our copy of the mailbox's cmd_tail
    std::deque<Slot> slots_;
    std::vector<Answer> answers_;
    std::vector<DataSegment> segments_;
    std::atomic<bool> releaseHeld_;
    std::atomic<bool> stop_;
};

}  // namespace scsitarget

#endif
