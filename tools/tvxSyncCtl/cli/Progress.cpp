/*
 * Turns a job's figures into one line of text and shows it on a descriptor, redrawn in place on a
 * terminal or as plain lines elsewhere. update() drops a report that comes too soon after the last
 * one; draw() formats, writes and stamps the time; finish() draws whatever the time. lineOpen_
 * ties them together: draw() sets it on a terminal, and note() and breakLine() clear it once the
 * line is erased or ended.
 */
#include "Progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "Format.h"

// The comparisons in update() take these by reference, which before C++17 needs a definition
// outside the class.
constexpr std::chrono::seconds ProgressDisplay::kPlainInterval;
constexpr std::chrono::milliseconds ProgressDisplay::kRedrawInterval;

std::string progressText(const ProgressFigures& f, size_t width)
{
    // The fields after the label and the percentage, each with the rank of
    // what it is worth on a narrow terminal: the lowest goes first, and of
    // equal ranks the rightmost.
    struct Field {
        std::string text;
        int rank;
    };
    char text[128];
    // An empty job counts as fully done, which also avoids dividing by zero.
    double percent = f.total == 0 ? 100.0 : 100.0 * static_cast<double>(f.done) / static_cast<double>(f.total);
    std::snprintf(text, sizeof text, "%-9s %5.1f%%", f.label.c_str(), percent);
    const std::string head = text;
    std::vector<Field> fields;
    std::string done = formatBytes(f.done), total = formatBytes(f.total);
    size_t unit = done.rfind(' ');
    // The unit is dropped from the done bytes only when both figures end in the same one;
    // otherwise each keeps its own.
    if (unit != std::string::npos && total.size() > unit && done.compare(unit, std::string::npos, total, total.rfind(' '),
                                                                        std::string::npos) == 0) {
        done.resize(unit);  // "3.0 of 16.0 MiB"
    }
    fields.push_back({done + " of " + total, 7});
    // A negative speed means there is none to show yet, so the field is left out.
    if (f.currentMBs >= 0) {
        std::snprintf(text, sizeof text, "%.1f MB/s now", f.currentMBs);
        fields.push_back({text, 4});
    }
    if (f.averageMBs >= 0) {
        std::snprintf(text, sizeof text, "%.1f MB/s avg", f.averageMBs);
        fields.push_back({text, 1});
    }
    if (f.showLeft && f.done < f.total && f.secondsLeft >= 0) fields.push_back({formatLeft(f.secondsLeft) + " left", 5});
    for (const ProgressExtra& e : f.extras) fields.push_back({e.text, e.rank});

    auto join = [&]() {
        std::string out = head;
        for (const Field& x : fields) out += "  " + x.text;
        return out;
    };
    std::string out = join();
    // Equal to the width is already too long: at 80 columns at most 79 characters stay. With ranks
    // 7, 4, 1, 5 the average (1) goes first, then the current speed (4).
    while (width > 0 && out.size() >= width && !fields.empty()) {
        size_t drop = 0;
        for (size_t i = 1; i < fields.size(); ++i) {
            // The <= moves on to the later of two equal ranks, so the rightmost is dropped.
            if (fields[i].rank <= fields[drop].rank) drop = i;
        }
        fields.erase(fields.begin() + static_cast<long>(drop));
        out = join();
    }
    // With no field left the label and percentage themselves are cut.
    if (width > 0 && out.size() >= width) out.resize(width - 1);
    return out;
}

ProgressDisplay::ProgressDisplay(Mode mode, int fd) : mode_(mode), fd_(fd) {}

ProgressDisplay::Mode ProgressDisplay::modeFor(int fd, bool quiet)
{
    if (quiet) return OFF;
    return isatty(fd) ? TERMINAL : PLAIN;
}

void ProgressDisplay::put(const std::string& text)
{
    // A write may take only part of the text, so the loop goes on from where it stopped. An
    // interrupted write is repeated; on another error the rest is dropped.
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Callers rule out OFF first: any mode but TERMINAL is written here as a plain line.
void ProgressDisplay::draw(const ProgressFigures& f)
{
    if (mode_ == TERMINAL) {
        // A line as wide as the terminal wraps, and a carriage return then
        // redraws only its last row: fit it to the width instead.
        winsize ws;
        // 0 turns the fitting off when the terminal does not tell a usable width.
        size_t width = ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col : 0;
        // The escape sequence erases what a longer earlier line left to the right.
        put("\r" + progressText(f, width) + "\x1b[K");
        lineOpen_ = true;
        lastDrawn_ = std::chrono::steady_clock::now();
    } else {
        put(progressText(f, 0) + "\n");
        shownPlain_ = true;
        lastPlain_ = std::chrono::steady_clock::now();
    }
}

void ProgressDisplay::update(const ProgressFigures& f)
{
    if (mode_ == OFF) return;
    auto now = std::chrono::steady_clock::now();
    if (mode_ == PLAIN && shownPlain_ && now - lastPlain_ < kPlainInterval) return;
    // With no line open, as after a note, the report is drawn at once.
    if (mode_ == TERMINAL && lineOpen_ && now - lastDrawn_ < kRedrawInterval) return;
    draw(f);
}

void ProgressDisplay::finish(const ProgressFigures& f)
{
    if (mode_ == OFF) return;
    draw(f);
    breakLine();
    // The next phase's first plain report then comes without waiting for the interval.
    shownPlain_ = false;
}

void ProgressDisplay::note(const std::string& message)
{
    if (mode_ == OFF) return;
    // The open line is erased, not ended, so no stale report stays above the message; the next
    // draw() puts it back below.
    if (lineOpen_) {
        put("\r\x1b[K");
        lineOpen_ = false;
    }
    put(message + "\n");
}

void ProgressDisplay::breakLine()
{
    if (lineOpen_) {
        put("\n");
        lineOpen_ = false;
    }
}
