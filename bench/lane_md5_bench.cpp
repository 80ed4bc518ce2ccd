// The storage emulator's digest of a read-ahead window: 128 blocks of 64 KiB
// digested together, one block per vector lane (md5Lanes), against the same
// 128 blocks digested one after another with OpenSSL's MD5.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <vector>

#include "BenchRatio.h"
#include "LaneMd5.h"

namespace {

constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kBlocks = 128;

std::vector<unsigned char> randomWindow()
{
    std::vector<unsigned char> w(kBlock * kBlocks);
    std::mt19937 rng(7);
    for (auto& b : w) b = static_cast<unsigned char>(rng());
    return w;
}

void window_md5_lanes(benchmark::State& state)
{
    const std::vector<unsigned char> w = randomWindow();
    std::vector<unsigned char> digests(16 * kBlocks);
    for (auto _ : state) {
        storageemu::md5Lanes(w.data(), kBlock, kBlock, kBlocks, digests.data());
        benchmark::DoNotOptimize(digests.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.size()));
    state.SetLabel(std::to_string(storageemu::md5LaneWidth()) + " lanes");
}
BENCHMARK(window_md5_lanes)->Unit(benchmark::kMillisecond);

void window_md5_serial(benchmark::State& state)
{
    const std::vector<unsigned char> w = randomWindow();
    std::vector<unsigned char> digests(16 * kBlocks);
    for (auto _ : state) {
        for (std::size_t k = 0; k < kBlocks; ++k) MD5(w.data() + k * kBlock, kBlock, digests.data() + 16 * k);
        benchmark::DoNotOptimize(digests.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.size()));
}
BENCHMARK(window_md5_serial)->Unit(benchmark::kMillisecond);

const BenchRatio laneRatio("window digest lanes/serial", "window_md5_lanes", "window_md5_serial");

}  // namespace
