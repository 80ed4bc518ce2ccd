#include "RateMeter.h"

namespace {
const auto kRateWindow = std::chrono::seconds(2);
}

void RateMeter::add(uint64_t bytes)
{
    auto now = std::chrono::steady_clock::now();
    samples_.push_back({now, bytes});
    // Keep one sample at least a window old, so that the rate spans a whole
    // window once there is one.
    size_t drop = 0;
    while (drop + 1 < samples_.size() && now - samples_[drop + 1].at >= kRateWindow) ++drop;
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<long>(drop));
}

double RateMeter::mbPerSecond() const
{
    if (samples_.size() < 2) return -1;
    const Sample& a = samples_.front();
    const Sample& b = samples_.back();
    double s = std::chrono::duration<double>(b.at - a.at).count();
    if (s <= 0 || b.bytes < a.bytes) return -1;
    return static_cast<double>(b.bytes - a.bytes) / 1048576 / s;
}
