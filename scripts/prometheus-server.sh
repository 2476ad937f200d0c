#!/usr/bin/env bash
# Starts and stops a throw-away Prometheus server for tests: loopback only, a
# free port, a temporary data directory, scraping one target every second.
#
#   prometheus-server.sh start DIR TARGET [METRICS_PATH]
#       TARGET is host:port of the endpoint to scrape (default path /metrics);
#       prints PORT= (the server's HTTP API port) once the server is ready
#   prometheus-server.sh stop DIR    -> stops it and removes DIR
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start DIR TARGET [PATH] | stop DIR" >&2; exit 2; }
server_bin=${PROMETHEUS_BIN:-/usr/bin/prometheus}

# shellcheck source=lib/processes.sh
. "$(dirname "$0")/lib/processes.sh"

start() {
  local d=$1 target=$2 path=${3:-/metrics}
  mkdir -p "$d/data"
  d=$(cd "$d" && pwd)
  cat >"$d/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: torvi
    metrics_path: "$path"
    static_configs:
      - targets: ["$target"]
YAML
  local port
  port=$(free_ports 1)
  (cd "$d" && exec setsid "$server_bin" --config.file="$d/prometheus.yml" \
    --storage.tsdb.path="$d/data" --web.listen-address="127.0.0.1:$port" \
    --log.level=warn >"$d/server.log" 2>&1 </dev/null) &
  echo $! >"$d/server.pid"
  local i
  for i in $(seq 1 300); do
    if curl -sf "http://127.0.0.1:$port/-/ready" >/dev/null 2>&1; then
      echo "PORT=$port"
      return 0
    fi
    kill -0 "$(cat "$d/server.pid")" 2>/dev/null || break
    sleep 0.1
  done
  echo "prometheus did not become ready; log follows" >&2
  tail -n 40 "$d/server.log" >&2 || true
  stop_server "$d"
  return 1
}

stop_server() {
  local d=$1 pid i
  [ -s "$d/server.pid" ] || return 0
  pid=$(cat "$d/server.pid")
  kill "$pid" 2>/dev/null || true
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$d/server.pid"
}

case "$cmd" in
  start) [ -n "${3:-}" ] || { echo "usage: $0 start DIR TARGET [PATH]" >&2; exit 2; }
         start "$dir" "$3" "${4:-/metrics}" ;;
  stop) stop_server "$dir"; rm -rf "$dir" ;;
  *) echo "usage: $0 start DIR TARGET [PATH] | stop DIR" >&2; exit 2 ;;
esac
