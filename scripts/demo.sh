#!/usr/bin/env bash
# The main job: builds torvi-client and replays the bundled demo stint
# headless, with the metrics exporter on http://localhost:2112/metrics.
# Outputs whose servers are not running here are switched off; extra options
# are passed on (for example -replay.loop=false or -nats.enabled).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target torvi-client >/dev/null
exec "$root/build/torvi-client" -tui=false -replay.file="$root/samples/demo.ibt" \
  -clickhouse.enabled=false -nats.enabled=false "$@"
