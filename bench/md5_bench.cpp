// Digest throughput of zolmar_md5 against OpenSSL's MD5 on the compare
// stage's default block of 64 KiB: one whole digest (initialise, absorb the
// block in one call, finalise) per iteration.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <vector>

#include "BenchRatio.h"
#include "zolmar_md5.h"

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;

std::vector<unsigned char> randomBlock() {
    std::vector<unsigned char> block(kBlockSize);
    std::mt19937 rng(42);
    for (auto& b : block)
        b = static_cast<unsigned char>(rng());
    return block;
}

void md5_zolmar(benchmark::State& state) {
    std::vector<unsigned char> block = randomBlock();
    unsigned char digest[16];
    for (auto _ : state) {
        md5_state st;
        zolmar_md5(&st, nullptr, 0);
        zolmar_md5(&st, block.data(), static_cast<unsigned int>(block.size()));
        zolmar_md5(&st, digest, 0);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlockSize));
}
BENCHMARK(md5_zolmar);

// The low-level MD5_* interface: no EVP fetch or context allocation per digest.
void md5_openssl(benchmark::State& state) {
    const std::vector<unsigned char> block = randomBlock();
    unsigned char digest[MD5_DIGEST_LENGTH];
    for (auto _ : state) {
        MD5_CTX ctx;
        MD5_Init(&ctx);
        MD5_Update(&ctx, block.data(), block.size());
        MD5_Final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlockSize));
}
BENCHMARK(md5_openssl);

const BenchRatio md5Ratio("zolmar_md5/OpenSSL", "md5_zolmar", "md5_openssl");

}  // namespace
