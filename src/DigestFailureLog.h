#ifndef TVX_DIGESTFAILURELOG_H
#define TVX_DIGESTFAILURELOG_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "DigestQuery.h"
#include "Types.h"

// The compare stage's lines about failed digest commands, kept readable when
// a failure repeats. A storage server that stops answering fails the
// command of every block that follows (each block asks for a window of its
// own), which would be one line per block: 16 million per TiB of 64 KiB
// blocks.
//
// A run is a sequence of failures with the same cause. Its first failure is
// always written:
//
//   Digest command failed for SRC, sectors A to B: CAUSE.
//
// A later one of the run is written only when its window begins past the
// window of the last line written and a second has passed since that line;
// it then also counts the failures left unwritten since that line:
//
//   Digest command failed for SRC, sectors A to B: CAUSE; and 1,203 more
//   digest commands failed the same way since the last line.
//
// Failures left unwritten when the run ends (another cause, a command that
// succeeds, the end of the job) are counted in one line:
//
//   ... and 1,203 more digest commands failed the same way for SRC, the last
//   for sectors A to B.
//
// and the first command that succeeds after a run says so:
//
//   Digest commands for SRC answer again from sector A, after 1,204 failed.
//
// So every failed command is counted exactly once: a failure line is one,
// and each "and N more" adds N. Plain value, used by one thread.
class DigestFailureLog {
public:
    using Clock = std::chrono::steady_clock;

    explicit DigestFailureLog(std::string source = "");

    // A failed command at `now`: the lines to write are appended to *lines.
    void failed(const DigestFailure& failure, Clock::time_point now, std::vector<std::string>* lines);
    // A command for the window from `startSector` succeeded.
    void answered(DWORD startSector, std::vector<std::string>* lines);
    // The stage ends: the failures left unwritten are counted.
    void finish(std::vector<std::string>* lines);

    // The least time between two lines of one run.
    static constexpr std::chrono::milliseconds kLineInterval{1000};

private:
    void flushUnwritten(std::vector<std::string>* lines);

    std::string source_;
    std::string cause_;          // of the run; "" when there is none
    uint64_t runFailures_ = 0;   // failures of the run
    uint64_t unwritten_ = 0;     // of the run, since its last line written
    QWORD writtenFirst_ = 0;     // the window of the last line written
    QWORD writtenLast_ = 0;
    QWORD lastFirst_ = 0;        // the window of the run's last failure
    QWORD lastLast_ = 0;
    Clock::time_point writtenAt_;
};

// `n` with a comma between groups of three digits ("1,203").
std::string groupedCount(uint64_t n);

#endif
