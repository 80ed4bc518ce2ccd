#ifndef TVXSYNCCTL_PROGRESS_H
#define TVXSYNCCTL_PROGRESS_H

#include <chrono>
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

// The recent rate of a growing byte count, over about the last two seconds
// of samples. Main thread only.
class RateMeter {
public:
    // Adds a sample of the count at the present time.
    void add(uint64_t bytes);
    // MB/s (1 MB = 1048576 bytes) since the oldest sample kept; below 0
    // before two samples.
    double mbPerSecond() const;

private:
    struct Sample {
        std::chrono::steady_clock::time_point at;
        uint64_t bytes;
    };
    std::vector<Sample> samples_;
};

// "512 B", "1.5 KiB", "231.5 MiB", "1.8 TiB".
std::string formatBytes(uint64_t bytes);
// "45s", "3m07s", "2h05m".
std::string formatLeft(double seconds);
// The one-line text of a report: the label, the percentage, the bytes done of
// the total, the current and average speeds, the time left and the extras.
// With a `width` (0: none) it stays below that many characters, leaving out
// the fields of lowest rank first (of equal ranks the rightmost).
std::string progressText(const ProgressFigures& f, size_t width);

// Shows progress on a descriptor (standard error): on a terminal one line
// redrawn in place (at most every kRedrawInterval), cut to the terminal's
// width; otherwise a plain line when
// the first report comes and then at most every kPlainInterval; or nothing.
// Notes (one-line messages) go between the reports. Write errors are
// ignored: progress is never worth failing a job for. Main thread only.
class ProgressDisplay {
public:
    enum Mode { OFF, TERMINAL, PLAIN };
    static constexpr std::chrono::seconds kPlainInterval{5};
    // The least time between two redraws on a terminal.
    static constexpr std::chrono::milliseconds kRedrawInterval{100};

    ProgressDisplay(Mode mode, int fd);
    // OFF when quiet, else TERMINAL or PLAIN by what `fd` is.
    static Mode modeFor(int fd, bool quiet);

    void update(const ProgressFigures& f);
    // The last report of a phase: always shown (unless OFF) and, on a
    // terminal, the line is ended so that what follows starts below it.
    void finish(const ProgressFigures& f);
    // A message on a line of its own (not shown when OFF).
    void note(const std::string& message);
    // Ends a redrawn line that is still open, so that an error message or the
    // summary starts on a fresh line.
    void breakLine();

private:
    void put(const std::string& text);
    void draw(const ProgressFigures& f);

    Mode mode_;
    int fd_;
    bool lineOpen_ = false;  // TERMINAL: a redrawn line is on screen, not ended
    bool shownPlain_ = false;
    std::chrono::steady_clock::time_point lastPlain_;
    std::chrono::steady_clock::time_point lastDrawn_;
};

#endif
