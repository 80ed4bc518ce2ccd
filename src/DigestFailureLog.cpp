/*
 * Turns failed and answered digest commands into text lines appended to the caller's vector. A
 * nonzero runFailures_ marks an open run, and unwritten_ counts its failures that no line covers
 * yet. Every path that ends a run flushes that count first, so without a closing finish() the last
 * ones would go unreported.
 */
#include "DigestFailureLog.h"

#include <utility>

namespace {

const QWORD kDigestsPerCommand = 128;

}  // namespace

// Before C++17 the comparison in failed(), which binds this by reference, needs this definition to
// link.
constexpr std::chrono::milliseconds DigestFailureLog::kLineInterval;

std::string groupedCount(uint64_t n)
{
    std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // For "1203" the comma falls at i = 1, where three digits remain; i > 0 keeps "203" from
        // becoming ",203".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

DigestFailureLog::DigestFailureLog(std::string source) : source_(std::move(source)) {}

void DigestFailureLog::failed(const DigestFailure& f, Clock::time_point now, std::vector<std::string>* lines)
{
    const QWORD first = f.startSector;
    // Inclusive end: 8 sectors per block from sector 1000 gives 1000 + 128 * 8 - 1 = 2023.
    const QWORD last = first + kDigestsPerCommand * f.sectorCount - 1;
    const std::string line =
        "Digest command failed for " + source_ + ", sectors " + std::to_string(first) + " to " + std::to_string(last) +
        ": " + f.cause;
    if (runFailures_ == 0 || f.cause != cause_) {
        // Must precede the updates below, since the flushed line still names the old run's last
        // window.
        flushUnwritten(lines);
        cause_ = f.cause;
        runFailures_ = 1;
        lines->push_back(line + ".");
        writtenFirst_ = first;
        writtenLast_ = last;
        writtenAt_ = now;
        lastFirst_ = first;
        lastLast_ = last;
        return;
    }
    ++runFailures_;
    lastFirst_ = first;
    lastLast_ = last;
    const bool sameWindow = first >= writtenFirst_ && first <= writtenLast_;
    if (sameWindow || now - writtenAt_ < kLineInterval) {
        ++unwritten_;
        return;
    }
    if (unwritten_ > 0) {
        // The current failure is told by the line itself, so unwritten_ excludes it.
        lines->push_back(line + "; and " + groupedCount(unwritten_) +
                         " more digest commands failed the same way since the last line.");
    } else {
        lines->push_back(line + ".");
    }
    unwritten_ = 0;
    writtenFirst_ = first;
    writtenLast_ = last;
    writtenAt_ = now;
}

void DigestFailureLog::answered(DWORD startSector, std::vector<std::string>* lines)
{
    if (runFailures_ == 0) return;
    flushUnwritten(lines);
    // Counts the whole run, including failures already written.
    lines->push_back("Digest commands for " + source_ + " answer again from sector " + std::to_string(startSector) +
                     ", after " + groupedCount(runFailures_) + " failed.");
    runFailures_ = 0;
    cause_.clear();
}

void DigestFailureLog::finish(std::vector<std::string>* lines)
{
    flushUnwritten(lines);
    runFailures_ = 0;
    cause_.clear();
}

void DigestFailureLog::flushUnwritten(std::vector<std::string>* lines)
{
    if (unwritten_ == 0) return;
    lines->push_back("... and " + groupedCount(unwritten_) + " more digest commands failed the same way for " +
                     source_ + ", the last for sectors " + std::to_string(lastFirst_) + " to " +
                     std::to_string(lastLast_) + ".");
    unwritten_ = 0;
}
