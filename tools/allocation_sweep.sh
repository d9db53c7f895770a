#!/usr/bin/env bash
# The full allocation sweep: one run of the binary for every allocation it
# makes on a small page, with that allocation failing; every run must end
# complete or with "out of memory". Builds the plain build first (the
# sanitizer build cannot take the preloaded allocator). Prints how far it
# got now and then, each other ending, and the figures at the end.
# Usage: bash tools/allocation_sweep.sh [plain|chunked|https]
# SCRAP_JOBS sets the parallel runs (default: every core). The https page
# needs root, for the private mount namespace that holds its test CA.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
page=${1:-plain}
jobs=${SCRAP_JOBS:-$(nproc)}
build=$top/build/test
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSCRAP_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target scrap scrap_failing_allocator >/dev/null
cd "$top/tests/e2e"
exec python3 allocation_sweep.py --binary "$build/app/scrap" \
  --failing-allocator "$build/tests/support/libscrap_failing_allocator.so" \
  --page "$page" --jobs "$jobs"
