#!/usr/bin/env bash
# Builds everything and runs every test: first the source checks (formatting,
# the generated table), then the plain build, then the arm64 cross build with
# its tests under qemu, then the build under AddressSanitizer and
# UndefinedBehaviorSanitizer (which also runs the fuzzers briefly). Prints
# each stage as it starts and its time as it ends, around CTest's summaries,
# and each skipped test with its reason after them; fails when any check or
# test fails.
# SCRAP_JOBS sets the parallel jobs (default: every core).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# A line when each stage starts and one with its time when it ends, so the
# long builds do not sit silent.
stage() {  # name of the next stage, none after the last
  local now=$SECONDS
  [ -n "${stage_name:-}" ] && echo "== $stage_name: $((now - stage_began)) s"
  stage_name=$1 stage_began=$now
  [ -z "$1" ] || echo "== $1 ..."
}

stage "packages"
bash "$top/tools/deps.sh" || exit 1
jobs=${SCRAP_JOBS:-$(nproc)}
status=0

stage "source checks"
# Every tracked C++ file as clang-format would write it.
mapfile -t sources < <(git -C "$top" ls-files '*.cpp' '*.h' '*.c')
if [ ${#sources[@]} -eq 0 ]; then
  echo "format check: no tracked C++ files found (not a git checkout?)" >&2
  status=1
elif ! (cd "$top" && clang-format --dry-run -Werror "${sources[@]}"); then
  echo "format check failed: run clang-format -i on the files above" >&2
  status=1
fi

# The named-reference table is generated from the list committed beside its
# generator, so no Python upgrade changes it; a hand edit or a stale copy fails.
generated=$(mktemp)
trap 'rm -f "$generated"' EXIT
if ! python3 "$top/tools/gen_named_references.py" >"$generated"; then
  echo "tools/gen_named_references.py failed" >&2
  status=1
elif ! diff -u "$top/document/named_references.cpp" "$generated" | head -40 >&2; then
  echo "document/named_references.cpp differs from what tools/gen_named_references.py writes" >&2
  status=1
fi

build() {  # dir, extra cmake flags...
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja -DSCRAP_WERROR=ON "$@" >/dev/null &&
    cmake --build "$dir" -j "$jobs" >/dev/null || {
      cmake --build "$dir" -j 1 2>&1 | tail -40; return 1; }
}
stage "plain build"
build "$top/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo || exit 1
stage "plain tests"
ctest --test-dir "$top/build/test" -j "$jobs" --output-on-failure || status=1
python3 "$top/tools/skipped.py" "$top/build/test"
stage "arm64 build"
# The product and its unit tests cross-built for aarch64; CTest runs them
# under qemu (see the toolchain file), and the end-to-end comparison runs the
# arm64 binary against the plain build's on the same loopback servers.
build "$top/build/arm64" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  --toolchain "$top/cmake/aarch64-linux-gnu.cmake" \
  -DSCRAP_REFERENCE_BINARY="$top/build/test/app/scrap" || exit 1
stage "arm64 tests"
# A program that qemu sees crash would leave a core file where it ran.
(ulimit -c 0 && ctest --test-dir "$top/build/arm64" -j "$jobs" --output-on-failure) || status=1
python3 "$top/tools/skipped.py" "$top/build/arm64"
stage "sanitizer build"
build "$top/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DSCRAP_SANITIZE=ON || exit 1
stage "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$top/build/sanitize" -j "$jobs" --output-on-failure || status=1
python3 "$top/tools/skipped.py" "$top/build/sanitize"
stage ""
echo "== all stages: $SECONDS s"
exit $status
