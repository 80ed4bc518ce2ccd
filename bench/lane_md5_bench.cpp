// The multi-block digest (md5Blocks) on one core against OpenSSL's MD5 of
// the same blocks one after another (md5_openssl, md5_bench.cpp): 128 blocks
// of 64 KiB, each in its own allocation as the compare stage's buffers are,
// digested together with every lane busy, in each lane unit this processor
// runs; and one block alone, which md5Blocks digests with zolmar_md5.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "LaneMd5.h"

namespace {

constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kBlocks = 128;

struct Blocks {
    std::vector<std::vector<BYTE>> storage;
    std::vector<const BYTE*> at;
    std::vector<std::size_t> len;
    explicit Blocks(std::size_t count)
    {
        std::mt19937 rng(7);
        for (std::size_t k = 0; k < count; ++k) {
            storage.emplace_back(kBlock);
            for (BYTE& b : storage.back()) b = static_cast<BYTE>(rng());
            at.push_back(storage.back().data());
            len.push_back(kBlock);
        }
    }
};

void digest(benchmark::State& state, std::size_t count)
{
    const Blocks blocks(count);
    std::vector<BYTE> digests(16 * count);
    for (auto _ : state) {
        md5Blocks(blocks.at.data(), blocks.len.data(), count, digests.data());
        benchmark::DoNotOptimize(digests.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * kBlock));
}

// Argument: the lane unit (16, 8 or 4 lanes), skipped where it cannot run.
void md5_blocks_lanes(benchmark::State& state)
{
    const unsigned lanes = static_cast<unsigned>(state.range(0));
    if (!md5UseLaneWidth(lanes)) {
        state.SkipWithError("this processor has no such unit");
        return;
    }
    digest(state, kBlocks);
    md5UseLaneWidth(0);
    state.SetLabel(std::to_string(lanes) + " lanes");
}
BENCHMARK(md5_blocks_lanes)->Arg(16)->Arg(8)->Arg(4)->Unit(benchmark::kMillisecond);

void md5_blocks_one(benchmark::State& state) { digest(state, 1); }
BENCHMARK(md5_blocks_one);

const BenchRatio lanesRatio("md5Blocks, 128 blocks, 16 lanes / OpenSSL", "md5_blocks_lanes/16", "md5_openssl");
const BenchRatio lanes8Ratio("md5Blocks, 128 blocks, 8 lanes / OpenSSL", "md5_blocks_lanes/8", "md5_openssl");
const BenchRatio lanes4Ratio("md5Blocks, 128 blocks, 4 lanes / OpenSSL", "md5_blocks_lanes/4", "md5_openssl");
const BenchRatio oneRatio("md5Blocks, one block / OpenSSL", "md5_blocks_one", "md5_openssl");

}  // namespace
