#!/usr/bin/env bash
# The main job: installs what is missing, builds torvi-client and the tools
# the README names (ibt-dump, sim-emulator, options-doc), then replays the
# bundled demo stint once at 8x (about half a minute, paced) into
#   - the embedded ClickHouse store in torvi-data/ (clickhouse.addr=local:...),
#   - a NATS JetStream server this script starts on a free loopback port and
#     stops afterwards,
#   - the metrics exporter on http://127.0.0.1:2112/metrics (another free
#     port when 2112 is taken; the start-up line names it),
# and ends with what landed: rows stored, messages in the stream and the
# laps the program stored in the laps table beside the session table.
#
# Extra options are passed on to torvi-client (later ones win), e.g.
#   scripts/demo.sh -replay.speed=1 -log.interval=1s
# Environment: TORVI_BUILD_DIR (default build/; configured only when it is
# not yet), TORVI_DEMO_DATA (the store's folder, default torvi-data/),
# TORVI_DEMO_PREBUILT=1 (use the built program as it stands: the test suite,
# which must not relink what other tests are running).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/processes.sh"
build=${TORVI_BUILD_DIR:-$root/build}
data=${TORVI_DEMO_DATA:-$root/torvi-data}
bin=$build/torvi-client
say() { echo "[demo] $*"; }

say "1/5 Checking dependencies (scripts/install-deps.sh; a fresh machine installs Debian packages and the embedded ClickHouse engine, a few minutes)"
"$root/scripts/install-deps.sh"

if [ -n "${TORVI_DEMO_PREBUILT:-}" ] && [ -x "$bin" ]; then
  say "2/5 Using the build in $build as it stands (TORVI_DEMO_PREBUILT)"
  say "3/5 torvi-client is built"
else
  if [ -f "$build/CMakeCache.txt" ]; then
    say "2/5 Build folder $build is configured"
  else
    say "2/5 Configuring the build in $build"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  # The tools the README's commands use come too.
  say "3/5 Building torvi-client and its tools (the first build takes several minutes; progress below)"
  cmake --build "$build" -j "$(nproc)" --target torvi-client ibt-dump sim-emulator options-doc
fi

nats_dir=$(mktemp -d "${TMPDIR:-/tmp}/torvi-demo-nats.XXXXXX")
cleanup() { "$root/scripts/nats-server.sh" stop "$nats_dir" >/dev/null 2>&1 || true; }
trap cleanup EXIT
monitor_port=$(free_ports 1)
printf 'http: "127.0.0.1:%s"\n' "$monitor_port" >"$nats_dir/nats.conf"
nats_port=$(NATS_OWNER_PID=$$ "$root/scripts/nats-server.sh" start "$nats_dir" "$nats_dir/nats.conf" | sed -n 's/^PORT=//p')
say "4/5 nats-server with JetStream listening on 127.0.0.1:$nats_port"

metrics=127.0.0.1:2112
python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",2112))' 2>/dev/null || metrics=127.0.0.1:0
say "5/5 Replaying samples/demo.ibt at 8x into local:$data, NATS and the metrics exporter (Ctrl+C ends it early)"
status=0
"$bin" -tui=false -replay.file="$root/samples/demo.ibt" -replay.loop=false -replay.speed=8 \
  -clickhouse.addr="local:$data" -nats.enabled=true -nats.url="nats://127.0.0.1:$nats_port" \
  -metrics.addr="$metrics" "$@" || status=$?
if [ "$status" -ne 0 ]; then
  say "torvi-client ended with status $status"
  exit "$status"
fi

query() { "$bin" -clickhouse.addr="local:$data" -query "$1"; }
# The newest session table is this run's (its laps table beside it left out).
table=$(query "SELECT name FROM system.tables WHERE database = 'default' AND name LIKE 'session\\_%'
               AND NOT endsWith(name, '_laps')
               ORDER BY metadata_modification_time DESC, name LIMIT 1")
messages=$(python3 - "$monitor_port" <<'PY'
import json, sys, urllib.request
with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/jsz?streams=true", timeout=5) as r:
    print(json.load(r).get("messages", 0))
PY
)
echo
say "What landed:"
if [ -z "$table" ]; then
  echo "  rows stored: none (no session table in $data)"
else
  echo "  rows stored in default.$table: $(query "SELECT count() FROM default.\`$table\`")"
fi
echo "  messages in the NATS stream: $messages"
if [ -n "$table" ]; then
  echo "  laps completed (from default.${table}_laps: lap, lap time, valid, sectors s, top speed km/h, average throttle %):"
  query "
    SELECT lap,
           concat(toString(intDiv(toUInt64(round(lap_time * 1000)), 60000)), ':',
                  leftPad(toString(intDiv(toUInt64(round(lap_time * 1000)) % 60000, 1000)), 2, '0'), '.',
                  leftPad(toString(toUInt64(round(lap_time * 1000)) % 1000), 3, '0')) AS lap_time,
           if(valid = 1, 'valid', concat('invalid: ', faults)) AS valid,
           arrayStringConcat(arrayMap(s -> toString(round(s, 2)), sector_times), ' | ') AS sectors,
           round(top_speed * 3.6, 1) AS top_speed_kmh,
           round(avg_throttle * 100, 1) AS avg_throttle_pct
    FROM default.\`${table}_laps\`
    ORDER BY end_time"
fi
echo
say "The store is an ordinary ClickHouse data folder; query it (while no torvi-client has it open) with"
echo "  $bin -clickhouse.addr=local:$data -query \"SELECT lap, max(speed) FROM default.\\\`${table:-session_...}\\\` GROUP BY lap ORDER BY lap\""
