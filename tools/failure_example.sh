#!/usr/bin/env bash
# Prints the README's failure example from a real run of the release build,
# indented as the README shows it. A name under .invalid never resolves.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -f "$top/build/release/build.ninja" ]; then
  cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSCRAP_TESTS=OFF >/dev/null
fi
cmake --build "$top/build/release" --target scrap >/dev/null || exit 1
command='echo http://nosuchhost.invalid/ | scrap 2>&1 >/dev/null'
echo "    \$ $command"
echo http://nosuchhost.invalid/ | "$top/build/release/app/scrap" 2>&1 >/dev/null | sed 's/^/    /'
# The example is a failed run: its status 1 is what the block shows, so this
# script succeeds when the program failed as the README says, and only then.
statuses=("${PIPESTATUS[@]}")
[ "${statuses[1]}" -eq 1 ] && [ "${statuses[2]}" -eq 0 ]
