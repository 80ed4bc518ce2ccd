#ifndef TVXSYNCCTL_NOTES_H
#define TVXSYNCCTL_NOTES_H

#include <cstdint>
#include <string>
#include <vector>

// A further field of a progress report. On a narrow terminal the fields of
// lowest rank are left out first; the built-in fields rank: bytes done 7,
// time left 5, current speed 4, average speed 1.
struct ProgressExtra {
    std::string text;
    int rank;
};

// One progress report: what is done of what, how fast, and what else to say.
struct ProgressFigures {
    std::string label;          // "Running", "Verifying", ...
    uint64_t done = 0;          // bytes
    uint64_t total = 0;         // bytes
    double currentMBs = -1;     // MB/s (1 MB = 1048576 bytes); below 0: not shown
    double averageMBs = -1;
    double secondsLeft = -1;    // below 0: unknown
    bool showLeft = true;       // false once the work has ended
    std::vector<ProgressExtra> extras;  // shown in order after the built-in fields
};

// How the client's work speaks to the user while it runs: progress reports
// and one-line notes, on standard error. The sync run, verification and
// diff speak only through it; the command line implements it
// (ProgressDisplay, which also decides what quiet leaves out) and hands it
// down. Calls never fail: what cannot be shown is dropped, since progress
// is never worth failing a job for. Main thread only.
class Notes {
public:
    virtual ~Notes() = default;
    // A report while the work runs; it may be left out when reports come
    // faster than they are shown.
    virtual void update(const ProgressFigures& f) = 0;
    // The last report of a phase: always shown, and what follows starts on
    // a line of its own.
    virtual void finish(const ProgressFigures& f) = 0;
    // A message on a line of its own, between the reports.
    virtual void note(const std::string& message) = 0;
    // Ends a report line that is still open, so that an error message or a
    // summary written directly starts on a fresh line.
    virtual void breakLine() = 0;
};

#endif
