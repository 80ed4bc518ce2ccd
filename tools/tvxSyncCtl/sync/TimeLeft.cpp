/*
 * Averages the pace since the first call, which only sets the baseline, and caps later estimates
 * by the countdown from the last one kept.
 */
#include "TimeLeft.h"

#include <algorithm>

double TimeLeft::at(double seconds, uint64_t done, uint64_t length)
{
    if (!looked_) {
        looked_ = true;
        firstSeconds_ = seconds;
        firstDone_ = done;
        return -1;
    }
    // Returning here also keeps the unsigned length - done below from wrapping.
    if (done >= length) return shown_ = 0;
    const double took = seconds - firstSeconds_;
    double estimate = -1;
    if (took > 0 && done > firstDone_) {
        const double pace = static_cast<double>(done - firstDone_) / took;  // bytes per second
        estimate = static_cast<double>(length - done) / pace;
    }
    if (shown_ >= 0) {
        const double countdown = shown_ - (seconds - shownAt_);
        if (countdown <= 0) {
            // Ran out with bytes left: nothing is shown until an estimate comes.
            shown_ = -1;
            return -1;
        }
        // With 10 shown 2 seconds ago the countdown is 8: an estimate of 12, or none, gives 8, and
        // 6 gives 6.
        if (estimate < 0 || estimate > countdown) estimate = countdown;
    }
    if (estimate >= 0) {
        shown_ = estimate;
        shownAt_ = seconds;
    }
    return estimate;
}
