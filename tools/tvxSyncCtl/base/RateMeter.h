#ifndef TVXSYNCCTL_RATEMETER_H
#define TVXSYNCCTL_RATEMETER_H

#include <chrono>
#include <cstdint>
#include <vector>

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

#endif
