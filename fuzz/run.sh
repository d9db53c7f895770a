#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer,
# libFuzzer) and runs each one for a bounded time, starting from its committed
# seeds. Fails on any crash, leak, timeout or broken invariant; the failing
# input is kept in the build directory under artifacts/.
#
#   bash fuzz/run.sh [--seconds N] [--build-dir DIR] [--only NAME]
#
# One target for a long run: bash fuzz/run.sh --only reply --seconds 600
# (wall-clock seconds of one process on one core). Its log is
# DIR/logs/reply.log; a failing input replays with DIR/fuzz/reply_fuzz INPUT.
#
# Writes only into the build directory (default build/fuzz) and one temporary
# directory, which it removes. Installs nothing: tools/deps.sh does.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
seconds=60
build="$top/build/fuzz"
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--build-dir DIR] [--only NAME]" >&2; exit 2 ;;
  esac
done

# The clang whose libFuzzer, sanitizers and std::source_location work with
# the system's libstdc++; tools/deps.sh installs it.
clang=19
if ! command -v "clang++-$clang" >/dev/null; then
  echo "clang++-$clang not found; tools/deps.sh installs it" >&2
  exit 1
fi

# A build directory configured from another source folder (as fuzz/ alone
# once was) is refused by CMake; configure it afresh.
if [ -f "$build/CMakeCache.txt" ] &&
    ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$top" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
# The main build's sanitizer settings must not leak into the clang build.
unset CFLAGS CXXFLAGS LDFLAGS
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_C_COMPILER="clang-$clang" \
  -DCMAKE_CXX_COMPILER="clang++-$clang" -DSCRAP_SANITIZE=ON -DSCRAP_FUZZ=ON \
  -DSCRAP_TESTS=OFF >/dev/null
# Two jobs: the machines this runs on have two cores and other tests beside it.
cmake --build "$build" -j 2 >/dev/null || { cmake --build "$build" -j 1 2>&1 | tail -40; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/artifacts" "$build/logs"

# Per input: 10 s is far beyond any honest input of these sizes, so a slow
# one is a fault (quadratic work or a loop), not noise.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

status=0
ran=0
# The targets are named by their sources, so a stale binary never runs.
for source in "$top"/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  [ -n "$only" ] && [ "$only" != "$name" ] && continue
  binary="$build/fuzz/${name}_fuzz"
  # Longest input handed over: long enough for every construct the target
  # reads, short enough that each run covers many inputs.
  seeds="$top/fuzz/${name}_seeds"
  case "$name" in
    reply) max_len=16384 ;;
    url) max_len=1024 ;;
    tokenizer | document) max_len=8192; seeds="$top/fuzz/page_seeds" ;;
    *) max_len=8192 ;;
  esac
  # A target's dictionary (fuzz/<name>.dict), when it has one, lends the
  # mutations the tokens its rules look at.
  dict=()
  [ -f "$top/fuzz/$name.dict" ] && dict=(-dict="$top/fuzz/$name.dict")
  mkdir "$work/$name"
  log="$build/logs/$name.log"
  # New inputs go to the temporary corpus (first directory); the committed
  # seeds are only read.
  # -len_control=0 lets mutations reach max_len from the start: left to grow
  # the length slowly, twenty minutes reached only 5,140 bytes of the
  # document target's 8,192 and 3,177 of the reply target's 16,384.
  if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len="$max_len" -len_control=0 -print_final_stats=1 "${dict[@]}" \
      -artifact_prefix="$build/artifacts/$name-" \
      "$work/$name" "$seeds" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $name: ${runs:-?} inputs in ${seconds}s, no fault"
  else
    echo "fuzz $name: FAILED (log: $log)" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|.*broken invariant|.*call depth|.*Test unit written)' \
      "$log" | head -20 >&2 || true
    status=1
  fi
  ran=$((ran + 1))
done
if [ "$ran" -eq 0 ]; then
  echo "no fuzz target ran" >&2
  exit 1
fi
exit $status
