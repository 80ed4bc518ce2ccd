#include "JobProgress.h"

#include <algorithm>
#include <cstdio>

#include "Format.h"

namespace {

// How often the job's status is asked for while it runs.
const int kPollMs = 200;
const int kFirstLookMs = 10;

}  // namespace

ProgressFigures jobFigures(const JobStatus& st, const std::string& label, double current, uint64_t maxRate)
{
    ProgressFigures f;
    f.label = label;
    f.done = doneBytes(st);
    f.total = st.length;
    f.currentMBs = current;
    f.averageMBs = st.averageSpeed;
    f.showLeft = !isFinal(st.state);
    // A whole copy reads every block from the source, so under a limit it
    // goes no faster than the limit; its average counts the buffers filled
    // in its first moments and says far more early on.
    double pace = st.averageSpeed;
    if (maxRate > 0 && !st.microscan) pace = std::min(pace, static_cast<double>(maxRate) / 1048576);
    if (pace > 0 && st.length >= st.readLocalSize) {
        f.secondsLeft = static_cast<double>(st.length - st.readLocalSize) / 1048576 / pace;
    }
    if (st.microscan) f.extras.push_back({"equal " + formatBytes(st.sameDataSize), 2});
    f.extras.push_back({"copied " + formatBytes(st.writeLocalSize), 3});
    if (maxRate > 0) {
        char limit[64];
        std::snprintf(limit, sizeof limit, "limit %.1f MB/s", static_cast<double>(maxRate) / 1048576);
        f.extras.push_back({limit, 0});
    }
    return f;
}

int msUntilExpectedEnd(const JobStatus& st, double elapsed)
{
    if (st.readLocalSize == 0 || elapsed <= 0) return kFirstLookMs;
    if (st.readLocalSize >= st.length) return 1;
    double left = elapsed * static_cast<double>(st.length - st.readLocalSize) / static_cast<double>(st.readLocalSize);
    return std::max(1, std::min(kPollMs, static_cast<int>(left * 1000)));
}

JobProgress::JobProgress(Notes* notes, uint64_t maxRate)
    : notes_(notes), maxRate_(maxRate), started_(std::chrono::steady_clock::now())
{
}

void JobProgress::show(const JobStatus& st, bool aborting)
{
    meter_.add(st.readLocalSize);
    notes_->update(jobFigures(st, aborting ? "Aborting" : jobStateName(st.state), meter_.mbPerSecond(), maxRate_));
}

double JobProgress::seconds() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

int JobProgress::msUntilNextLook(const JobStatus& st) const { return msUntilExpectedEnd(st, seconds()); }
