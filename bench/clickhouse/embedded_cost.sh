#!/usr/bin/env bash
# What the embedded store (clickhouse.addr=local:DIR) costs a racer who runs
# torvi-client for hours: the sample replayed headless at 1x (60 frames/s,
# looping) into a fresh store for SECONDS (default 180), twice at once, each
# on a folder of its own:
#   tuned     - the program as it stands (the engine's settings and the
#               store's insert cadence),
#   defaults  - the engine at its own settings (TORVI_CLICKHOUSE_LOCAL_ENGINE
#               =defaults) and the server's cadence (batch 60, flush 500ms):
#               the program before the store was tuned.
# Both run side by side so that the machine's load falls on both alike. At
# the end, per run: CPU as a share of one core (user + system from 10 s
# after start to the end), VmRSS, RssAnon (private memory) and threads at
# the end, the most threads and RssAnon sampled each second, the folder's
# size, and the live data (active parts' bytes on disk, queried after the
# program stopped) with the folder's ratio to it. Goals for the tuned run:
# at most 1.2 % of a core, 60 MB private, 20 threads, and (SECONDS=600) a
# folder within 3x its live data.
#
#   bench/clickhouse/embedded_cost.sh [BUILD_DIR] [SECONDS]     (KEEP=1 keeps the folders)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-180}
bin=$build/torvi-client
sample=$root/samples/demo.ibt
[ -x "$bin" ] || { echo "no $bin: build first" >&2; exit 2; }
((seconds > 10)) || { echo "SECONDS must be more than 10" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/torvi-embedded-cost.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "${KEEP:-}" ]; then echo "folders kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

clk=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
threads() { awk '$1 == "Threads:" {print $2}' "/proc/$1/status"; }

names=(tuned defaults)
start() {
  local name=$1
  shift
  mkdir -p "$work/$name"
  (cd "$work/$name" && exec env "$@" "$bin" -tui=false -replay.file="$sample" -replay.speed=1 \
    -metrics.enabled=false -clickhouse.addr="local:$work/$name/store" "${cadence[@]}" \
    >"$work/$name.log" 2>&1 </dev/null) &
  pids+=($!)
}
cadence=()
start tuned
cadence=(-clickhouse.batch-size=60 -clickhouse.flush-interval=500ms)
start defaults TORVI_CLICKHOUSE_LOCAL_ENGINE=defaults

echo "uptime at start: $(uptime)"
sleep 10
declare -A c0 maxThreads maxAnon
t0=$(date +%s.%N)
for i in 0 1; do
  c0[$i]=$(cpu_ticks "${pids[$i]}")
  maxThreads[$i]=0
  maxAnon[$i]=0
done
for ((s = 10; s < seconds; s++)); do
  sleep 1
  for i in 0 1; do
    n=$(threads "${pids[$i]}")
    a=$(status_kb "${pids[$i]}" RssAnon)
    ((n > maxThreads[$i])) && maxThreads[$i]=$n
    ((a > maxAnon[$i])) && maxAnon[$i]=$a
  done
done
t1=$(date +%s.%N)
declare -A c1 rss anon nthreads folder
for i in 0 1; do
  c1[$i]=$(cpu_ticks "${pids[$i]}")
  rss[$i]=$(status_kb "${pids[$i]}" VmRSS)
  anon[$i]=$(status_kb "${pids[$i]}" RssAnon)
  nthreads[$i]=$(threads "${pids[$i]}")
  folder[$i]=$(du -sk "$work/${names[$i]}/store" | cut -f1)
done
load=$(uptime)
for i in 0 1; do kill -INT "${pids[$i]}"; done
for i in 0 1; do wait "${pids[$i]}" || echo "${names[$i]}: torvi-client ended with status $?" >&2; done
pids=()

echo "uptime at the end: $load"
echo "the sample at 1x into the embedded store for $seconds s (CPU from 10 s on; -query: the"
echo "time to open the folder afterwards and sum its parts):"
echo "| engine   | CPU      | VmRSS     | RssAnon   | threads | most threads | most RssAnon | folder    | live data | folder/live | -query  |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
for i in 0 1; do
  name=${names[$i]}
  q0=$(date +%s.%N)
  live=$("$bin" -clickhouse.addr="local:$work/$name/store" -query \
    "SELECT sum(bytes_on_disk) FROM system.parts WHERE active AND database = 'default'")
  q1=$(date +%s.%N)
  awk -v n="$name" -v c="$((c1[$i] - c0[$i]))" -v hz="$clk" -v t0="$t0" -v t1="$t1" \
    -v rss="${rss[$i]}" -v anon="${anon[$i]}" -v th="${nthreads[$i]}" -v mth="${maxThreads[$i]}" \
    -v man="${maxAnon[$i]}" -v f="${folder[$i]}" -v live="${live:-0}" -v q0="$q0" -v q1="$q1" 'BEGIN {
      ratio = live > 0 ? f * 1024 / live : 0
      printf "| %-8s | %6.2f %% | %6.1f MB | %6.1f MB | %7d | %12d | %9.1f MB | %6.2f MB | %6.2f MB | %11.2f | %5.2f s |\n",
        n, 100 * c / hz / (t1 - t0), rss / 1024, anon / 1024, th, mth, man / 1024, f / 1024,
        live / 1048576, ratio, q1 - q0 }'
done
for name in "${names[@]}"; do
  grep -h 'Warning\|drop\|fail' "$work/$name.log" | sed "s/^/$name: /" || true
done
