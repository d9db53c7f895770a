#!/usr/bin/env bash
# Builds the program when needed and runs it: type a URL at its prompt.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/tools/deps.sh" --run-only
if [ ! -f "$top/build/release/build.ninja" ]; then
  cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSCRAP_TESTS=OFF >/dev/null
fi
cmake --build "$top/build/release" --target scrap >/dev/null
exec "$top/build/release/app/scrap"
