#!/usr/bin/env bash
# Builds the program and replays the bundled sample.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target ibt-dump >/dev/null
exec "$root/build/tools/ibt-dump/ibt-dump" "$root/samples/demo.ibt" "$@"
