#!/usr/bin/env bash
# What the DuckDB store (clickhouse.addr=duckdb:FILE) costs a racer who runs
# torvi-client for hours: the sample replayed headless at 1x (60 frames/s,
# looping) for SECONDS (default 180), three runs side by side so that the
# machine's load falls on all alike:
#   duckdb    - into a fresh DuckDB file (the store's cadence: 5 s or 600 frames),
#   embedded  - into a fresh embedded ClickHouse folder (for comparison),
#   none      - no output at all (-clickhouse.enabled=false).
# Per run: CPU as a share of one core (user + system from 10 s after start
# to the end), VmRSS, RssAnon (private memory), threads, and the store's size
# on disk. Goal: the DuckDB store at most 0.3 % of a core beyond none.
#
#   bench/clickhouse/duckdb_cost.sh [BUILD_DIR] [SECONDS]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-180}
bin=$build/torvi-client
sample=$root/samples/demo.ibt
[ -x "$bin" ] || { echo "no $bin: build first" >&2; exit 2; }
((seconds > 10)) || { echo "SECONDS must be more than 10" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/torvi-duckdb-cost.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

clk=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

names=(duckdb embedded none)
outputs=("-clickhouse.addr=duckdb:$work/duckdb/telemetry.duckdb"
  "-clickhouse.addr=local:$work/embedded/store" "-clickhouse.enabled=false")
for i in 0 1 2; do
  mkdir -p "$work/${names[$i]}"
  (cd "$work/${names[$i]}" && exec "$bin" -tui=false -replay.file="$sample" -replay.speed=1 \
    -metrics.enabled=false -nats.enabled=false "${outputs[$i]}" \
    >"$work/${names[$i]}.log" 2>&1 </dev/null) &
  pids+=($!)
done
echo "uptime at start: $(uptime)"
sleep 10
declare -A c0 c1 rss anon threads size
t0=$(date +%s.%N)
for i in 0 1 2; do c0[$i]=$(cpu_ticks "${pids[$i]}"); done
sleep $((seconds - 10))
t1=$(date +%s.%N)
for i in 0 1 2; do
  c1[$i]=$(cpu_ticks "${pids[$i]}")
  rss[$i]=$(status_kb "${pids[$i]}" VmRSS)
  anon[$i]=$(status_kb "${pids[$i]}" RssAnon)
  threads[$i]=$(awk '$1 == "Threads:" {print $2}' "/proc/${pids[$i]}/status")
  size[$i]=$(du -sk "$work/${names[$i]}" | cut -f1)
done
echo "uptime at the end: $(uptime)"
for i in 0 1 2; do kill -INT "${pids[$i]}"; done
for i in 0 1 2; do wait "${pids[$i]}" || echo "${names[$i]}: ended with status $?" >&2; done
pids=()
echo "the sample at 1x for $seconds s (CPU from 10 s on):"
echo "| output   | CPU      | VmRSS     | RssAnon   | threads | on disk   |"
echo "|---|---|---|---|---|---|"
for i in 0 1 2; do
  awk -v n="${names[$i]}" -v c="$((c1[$i] - c0[$i]))" -v hz="$clk" -v t0="$t0" -v t1="$t1" \
    -v rss="${rss[$i]}" -v anon="${anon[$i]}" -v th="${threads[$i]}" -v f="${size[$i]}" 'BEGIN {
      printf "| %-8s | %6.2f %% | %6.1f MB | %6.1f MB | %7d | %6.2f MB |\n",
        n, 100 * c / hz / (t1 - t0), rss / 1024, anon / 1024, th, f / 1024 }'
done
rows=$("$bin" -clickhouse.addr="duckdb:$work/duckdb/telemetry.duckdb" -query \
  "SELECT sum(estimated_size) FROM duckdb_tables() WHERE table_name LIKE '%_telemetry'")
echo "DuckDB rows stored: $rows"
