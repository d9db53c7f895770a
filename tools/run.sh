#!/usr/bin/env bash
# Builds the program when needed and runs it: type a URL at its prompt.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/tools/deps.sh" --run-only
build=$top/build/release
if [ -x "$build/app/scrap" ]; then
  cmake --build "$build" --target scrap >/dev/null
else
  # The first build takes a while; say so instead of sitting silent.
  echo "building scrap in build/release (first run only)..." >&2
  started=$SECONDS
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSCRAP_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" --target scrap >/dev/null
  echo "built in $((SECONDS - started)) s" >&2
fi
exec "$build/app/scrap"
