#!/usr/bin/env bash
# First builds everything but the tests with clang's lock analysis (tree
# build-tsa: a finding is an error). Then builds and runs the whole test
# suite three times: the Release build, then
# AddressSanitizer+UndefinedBehaviorSanitizer, then ThreadSanitizer, each in
# its own build tree; then runs each libFuzzer target (clang, ASan+UBSan, tree
# build-fuzz) for FUZZ_SECONDS (default 60) from its corpus in fuzz/corpus.
# Stops at the first tree that fails: a lock-analysis finding, a test
# failure, or a fuzzer's crash, hang or sanitizer report.
# TREES="tsa release asan tsan fuzz" picks trees.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

run_tree() {
  local dir=$1 type=$2 sanitize=$3
  echo "=== $dir ($type${sanitize:+, $sanitize sanitizer})"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DSANITIZE="$sanitize" -DTVX_TESTS=ON >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300)
}

run_tsa() {
  echo "=== build-tsa (clang, -Wthread-safety as errors)"
  CC=clang CXX=clang++ cmake -S . -B build-tsa -DCMAKE_BUILD_TYPE=Debug -DTVX_THREAD_SAFETY=ON -DTVX_TESTS=OFF >/dev/null
  cmake --build build-tsa -j"$jobs"
}

# New inputs go to a scratch directory first, so the corpus in the tree is
# only read. Paths are absolute: the interpreter's fuzzer changes directory.
run_fuzz() {
  local secs=${FUZZ_SECONDS:-60} root=$PWD
  echo "=== build-fuzz (libFuzzer, clang, AddressSanitizer+UBSan, ${secs} s per target)"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVX_FUZZ=ON -DTVX_TESTS=OFF >/dev/null
  cmake --build build-fuzz --target fuzzers -j"$jobs"
  for t in execute parse_args parse_size digest_request; do
    local work=$root/build-fuzz/work/$t log=$root/build-fuzz/work/$t.log
    rm -rf "$work" && mkdir -p "$work"
    # libFuzzer's -timeout catches a hanging input; timeout(1) a hanging run.
    # --foreground keeps the fuzzer in this script's process group, so that
    # a Ctrl-C on make test ends it too.
    if ! timeout --foreground -k 10 $((secs + 120)) "$root/build-fuzz/bin/${t}_fuzzer" -max_total_time="$secs" -timeout=30 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" "$work" "$root/fuzz/corpus/$t" \
        >"$log" 2>&1; then
      tail -n 60 "$log"
      echo "fuzz $t: FAILED (log: $log; the input that failed is in $work)" >&2
      exit 1
    fi
    local runs rate
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "fuzz $t: ${runs} executions in ${secs} s (${rate}/s), corpus $(ls "$work" | wc -l) new inputs, no crash"
  done
}

trees=${TREES:-"tsa release asan tsan fuzz"}
for t in $trees; do
  case $t in
    tsa) run_tsa ;;
    release) run_tree build Release "" ;;
    asan) ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            run_tree build-asan RelWithDebInfo address ;;
    tsan) TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_tree build-tsan RelWithDebInfo thread ;;
    fuzz) run_fuzz ;;
    *) echo "unknown tree $t" >&2; exit 2 ;;
  esac
done
echo "=== all test trees passed"
