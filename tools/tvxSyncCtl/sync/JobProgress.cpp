#include "JobProgress.h"

#include <algorithm>

#include "Summary.h"

namespace {

// How often the job's status is asked for while it runs.
const int kPollMs = 200;
const int kFirstLookMs = 10;

}  // namespace

int msUntilExpectedEnd(const JobStatus& st, double elapsed)
{
    if (st.readLocalSize == 0 || elapsed <= 0) return kFirstLookMs;
    if (st.readLocalSize >= st.length) return 1;
    double left = elapsed * static_cast<double>(st.length - st.readLocalSize) / static_cast<double>(st.readLocalSize);
    return std::max(1, std::min(kPollMs, static_cast<int>(left * 1000)));
}

JobProgress::JobProgress(ProgressDisplay* display, uint64_t maxRate)
    : display_(display), maxRate_(maxRate), started_(std::chrono::steady_clock::now())
{
}

void JobProgress::show(const JobStatus& st, bool aborting)
{
    meter_.add(st.readLocalSize);
    display_->update(jobFigures(st, aborting ? "Aborting" : jobStateName(st.state), meter_.mbPerSecond(), maxRate_));
}

double JobProgress::seconds() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

int JobProgress::msUntilNextLook(const JobStatus& st) const { return msUntilExpectedEnd(st, seconds()); }
