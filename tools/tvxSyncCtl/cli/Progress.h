#ifndef TVXSYNCCTL_PROGRESS_H
#define TVXSYNCCTL_PROGRESS_H

#include <chrono>
#include <string>

#include "Notes.h"

// The one-line text of a report: the label, the percentage, the bytes done of
// the total, the current and average speeds, the time left and the extras.
// With a `width` (0: none) it stays below that many characters, leaving out
// the fields of lowest rank first (of equal ranks the rightmost).
std::string progressText(const ProgressFigures& f, size_t width);

// The client's Notes on a descriptor (standard error): on a terminal one
// line redrawn in place (at most every kRedrawInterval), cut to the
// terminal's width; otherwise a plain line when the first report comes and
// then at most every kPlainInterval; or nothing. Notes (one-line messages)
// go between the reports. Write errors are ignored: progress is never worth
// failing a job for. Main thread only.
class ProgressDisplay : public Notes {
public:
    enum Mode { OFF, TERMINAL, PLAIN };
    static constexpr std::chrono::seconds kPlainInterval{5};
    // The least time between two redraws on a terminal.
    static constexpr std::chrono::milliseconds kRedrawInterval{100};

    ProgressDisplay(Mode mode, int fd);
    // OFF when quiet, else TERMINAL or PLAIN by what `fd` is.
    static Mode modeFor(int fd, bool quiet);

    void update(const ProgressFigures& f) override;
    // The last report of a phase: always shown (unless OFF) and, on a
    // terminal, the line is ended so that what follows starts below it.
    void finish(const ProgressFigures& f) override;
    // A message on a line of its own (not shown when OFF).
    void note(const std::string& message) override;
    // Ends a redrawn line that is still open, so that an error message or the
    // summary starts on a fresh line.
    void breakLine() override;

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
