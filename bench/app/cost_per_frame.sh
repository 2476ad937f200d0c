#!/usr/bin/env bash
# What torvi-client costs at the simulator's rate: the sample replayed
# headless at 1x (60 frames/s) for SECONDS (default 60) with ClickHouse
# (Debian's server, native protocol), NATS JetStream and the metrics exporter
# at their defaults, the same with the spool on, then with every output off,
# back to back. Each run is measured from /proc after a 5 s warm-up: CPU as a
# share of one core (user + system over the window), the resident set at the
# end (VmRSS, the private part RssAnon and the proportional share Pss), the
# largest VmRSS sampled each second. Then the whole sample unpaced
# (-replay.unpaced) with and without outputs, for frames/s end to end, with
# what the servers stored. The lap timing runs in every run; "all + live"
# adds one browser's stream of the live page at 10 Hz, and BASE_BIN (a build
# of an earlier commit) gives a row to compare with.
#
#   [BASE_BIN=...] bench/app/cost_per_frame.sh [BUILD_DIR] [SECONDS]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
seconds=${2:-60}
bin=$build/torvi-client
sample=$root/samples/demo.ibt
[ -x "$bin" ] || { echo "no $bin: build first" >&2; exit 2; }

work=$(mktemp -d)
cleanup() {
  "$root/scripts/nats-server.sh" stop "$work/nats" >/dev/null 2>&1 || true
  "$root/scripts/clickhouse-server.sh" stop "$work/ch" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
monitor_port=$(free_port)
mkdir -p "$work/nats"
printf 'http: "127.0.0.1:%s"\n' "$monitor_port" >"$work/nats.conf"
nats_port=$(NATS_OWNER_PID=$$ "$root/scripts/nats-server.sh" start "$work/nats" "$work/nats.conf" | sed -n 's/^PORT=//p')
"$root/scripts/clickhouse-server.sh" start "$work/ch" $$ >"$work/ch.ports"
native=$(sed -n 's/^NATIVE=//p' "$work/ch.ports")
http=$(sed -n 's/^HTTP=//p' "$work/ch.ports")
metrics_port=$(free_port)
# Debian's server knows neither codecs nor DateTime64: the tables are made in
# types it knows, and named to the program.
columns=$(grep -v '^#' "$root/scripts/telemetry-columns-18x.txt")
ch_query() { curl -sSf "http://127.0.0.1:$http/" --data-binary "$1"; }
for t in cost_paced cost_unpaced; do
  ch_query "CREATE TABLE default.$t ($columns) ENGINE = MergeTree() ORDER BY (timestamp, session_tick)"
done
clk=$(getconf CLK_TCK)

outputs_on=(-clickhouse.enabled=true -nats.enabled=true -metrics.enabled=true -clickhouse.addr="127.0.0.1:$native" -nats.url="nats://127.0.0.1:$nats_port"
  -metrics.addr="127.0.0.1:$metrics_port")
outputs_off=(-clickhouse.enabled=false -nats.enabled=false -metrics.enabled=false)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

# measure NAME ARGS...: one paced run, prints a table row.
measure() {
  local name=$1
  shift
  "${run_bin:-$bin}" -tui=false -replay.file="$sample" -replay.speed=1 "$@" >"$work/$name.log" 2>&1 </dev/null &
  local pid=$!
  local viewer=
  if [ -n "${live_hz:-}" ]; then
    sleep 1
    curl -sN "http://127.0.0.1:$metrics_port/live/events?hz=$live_hz" >"$work/$name.events" &
    viewer=$!
  fi
  sleep 5
  local t0 c0 peak=0 rss
  t0=$(date +%s.%N)
  c0=$(cpu_ticks "$pid")
  for ((i = 0; i < seconds; i++)); do
    sleep 1
    rss=$(status_kb "$pid" VmRSS)
    ((rss > peak)) && peak=$rss
  done
  local c1 t1 anon
  c1=$(cpu_ticks "$pid")
  t1=$(date +%s.%N)
  rss=$(status_kb "$pid" VmRSS)
  anon=$(status_kb "$pid" RssAnon)
  # The proportional share: library pages shared with other processes
  # count in part.
  local pss
  pss=$(awk '$1 == "Pss:" {print $2}' "/proc/$pid/smaps_rollup")
  kill -INT "$pid"
  wait "$pid" || true
  if [ -n "$viewer" ]; then
    kill "$viewer" 2>/dev/null || true
    wait "$viewer" 2>/dev/null || true
    echo "($name: $(grep -c '^data: ' "$work/$name.events") live events received)" >&2
  fi
  awk -v n="$name" -v c="$((c1 - c0))" -v hz="$clk" -v t0="$t0" -v t1="$t1" -v rss="$rss" \
    -v anon="$anon" -v peak="$peak" -v pss="$pss" 'BEGIN {
      printf "| %-12s | %6.2f %% | %6.2f MB | %6.2f MB | %6.2f MB | %6.2f MB |\n",
        n, 100 * c / hz / (t1 - t0), rss / 1024, anon / 1024, pss / 1024, peak / 1024 }'
}

# unpaced NAME ARGS...: the whole sample as fast as the outputs take it.
unpaced() {
  local name=$1
  shift
  local t0 t1
  t0=$(date +%s.%N)
  "$bin" -tui=false -replay.file="$sample" -replay.loop=false -replay.unpaced "$@" >"$work/$name-unpaced.log" 2>&1 </dev/null
  t1=$(date +%s.%N)
  local frames
  frames=$(sed -n 's/.*End of replay file reached (\([0-9]*\) frames).*/\1/p' "$work/$name-unpaced.log" | tail -1)
  awk -v n="$name" -v f="${frames:-0}" -v t0="$t0" -v t1="$t1" 'BEGIN {
      printf "| %-12s | %6d frames | %6.2f s | %8.0f frames/s |\n", n, f, t1 - t0, f / (t1 - t0) }'
}

echo "uptime: $(uptime)"
echo "paced at 1x, $seconds s after a 5 s warm-up:"
echo "| outputs      | CPU      | VmRSS     | RssAnon   | Pss       | peak VmRSS |"
echo "|---|---|---|---|---|---|"
measure "all three" "${outputs_on[@]}" -clickhouse.table=cost_paced
live_hz=10 measure "all + live" "${outputs_on[@]}" -clickhouse.table=cost_paced
if [ -n "${BASE_BIN:-}" ]; then
  run_bin=$BASE_BIN measure "all (base)" "${outputs_on[@]}" -clickhouse.table=cost_paced
fi
measure "all + spool" "${outputs_on[@]}" -clickhouse.table=cost_paced -spool.dir="$work/spool"
measure "none" "${outputs_off[@]}"
echo
echo "unpaced, whole process from start to exit:"
echo "| outputs      | read         | time     | rate              |"
echo "|---|---|---|---|"
unpaced "all three" "${outputs_on[@]}" -clickhouse.table=cost_unpaced -nats.stream=COST_UNPACED -nats.subject=cost.unpaced
rows=$(ch_query "SELECT count() FROM default.cost_unpaced")
unpaced "none" "${outputs_off[@]}"
messages=$(python3 - "$monitor_port" <<'PY'
import json, sys, urllib.request
with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/jsz?streams=true", timeout=5) as r:
    data = json.load(r)
total = 0
for account in data.get("account_details", []):
    for stream in account.get("stream_detail", []):
        if stream.get("name") == "COST_UNPACED":
            total += stream.get("state", {}).get("messages", 0)
print(total)
PY
)
echo "stored by the unpaced run with outputs: ClickHouse rows $rows, NATS messages $messages"
grep -h 'drop\|fail\|not written\|unconfirmed' "$work/all three-unpaced.log" || echo "no drops or failures logged"
echo "uptime: $(uptime)"
