#!/usr/bin/env bash
# Builds everything and runs every test: the plain build, then the build under
# AddressSanitizer and UndefinedBehaviorSanitizer (which also runs the fuzzers
# briefly). Ends with CTest's summary; fails when any test fails.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/tools/deps.sh" || exit 1
jobs=$(nproc)
status=0
build() {  # dir, extra cmake flags...
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null &&
    cmake --build "$dir" -j "$jobs" >/dev/null || {
      cmake --build "$dir" -j 1 2>&1 | tail -40; return 1; }
}
build "$top/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo || exit 1
ctest --test-dir "$top/build/test" -j "$jobs" --output-on-failure || status=1
build "$top/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DSCRAP_SANITIZE=ON || exit 1
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$top/build/sanitize" -j "$jobs" --output-on-failure || status=1
exit $status
