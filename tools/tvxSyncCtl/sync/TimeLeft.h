#ifndef TVXSYNCCTL_TIMELEFT_H
#define TVXSYNCCTL_TIMELEFT_H

#include <cstdint>

// The time left of a job as its progress shows it, from the bytes done
// (found equal or written: what the local read stage has only read ahead of
// the limit is not done) at the pace they were done at since the first
// look, by this host's clock. It counts down and never runs backwards: an
// estimate above the last one less the time since is not shown, the last
// one counted down is; a countdown that runs out while bytes are left shows
// nothing ("unknown") until a new estimate comes under none shown. No
// clock of its own: the caller gives the time of each look. Plain value.
class TimeLeft {
public:
    // A look `seconds` after some fixed moment (the watch's start) with
    // `done` of `length` bytes done: seconds left, below 0 unknown.
    double at(double seconds, uint64_t done, uint64_t length);

private:
    bool looked_ = false;
    double firstSeconds_ = 0;
    uint64_t firstDone_ = 0;
    double shownAt_ = 0;
    double shown_ = -1;  // the last value shown; below 0 none
};

#endif
