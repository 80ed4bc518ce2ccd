#ifndef TVX_BENCH_RATIO_H
#define TVX_BENCH_RATIO_H

// A throughput ratio that tvx_bench prints after all benchmarks have run:
// bytes per second of `numerator` divided by that of `denominator`, both named
// as the report names the benchmarks, without aggregate suffixes (e.g.
// "md5_zolmar"). Each side is the best of its repetitions, or the median when
// only aggregates are reported. Nothing is printed when either side did not
// run or reported no bytes (SetBytesProcessed).
//
// Define one as a namespace-scope object in a *_bench.cpp; construction
// registers it (static initialisation, before main, on one thread). The
// strings must outlive the program (string literals).
struct BenchRatio {
    BenchRatio(const char* label, const char* numerator, const char* denominator);
};

#endif
