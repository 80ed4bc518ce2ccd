#!/usr/bin/env bash
# Builds and runs the whole test suite three times: the Release build, then
# AddressSanitizer+UndefinedBehaviorSanitizer, then ThreadSanitizer, each in
# its own build tree. Stops at the first tree that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

run_tree() {
  local dir=$1 type=$2 sanitize=$3
  echo "=== $dir ($type${sanitize:+, $sanitize sanitizer})"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DSANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300)
}

trees=${TREES:-"release asan tsan"}
for t in $trees; do
  case $t in
    release) run_tree build Release "" ;;
    asan) ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            run_tree build-asan RelWithDebInfo address ;;
    tsan) TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_tree build-tsan RelWithDebInfo thread ;;
    *) echo "unknown tree $t" >&2; exit 2 ;;
  esac
done
echo "=== all test trees passed"
