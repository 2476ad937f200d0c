#!/usr/bin/env bash
# Starts and stops a throw-away NATS server with JetStream for tests: loopback
# only, a free port (or the given one, to restart on the same address), the
# JetStream store in DIR/store. NATS_JETSTREAM=off starts it without JetStream;
# NATS_OWNER_PID=pid stops it once that process is gone.
#
#   nats-server.sh start DIR [CONFIG] [PORT]
#       CONFIG is an optional server configuration file (authentication,
#       JetStream limits); prints PORT= once the server accepts clients
#   nats-server.sh halt DIR    -> stops it, keeps DIR (for a restart)
#   nats-server.sh stop DIR    -> stops it and removes DIR
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start DIR [CONFIG] [PORT] | halt DIR | stop DIR" >&2; exit 2; }
server_bin=${NATS_SERVER_BIN:-$(command -v nats-server || echo /usr/sbin/nats-server)}

# shellcheck source=lib/processes.sh
. "$(dirname "$0")/lib/processes.sh"

start() {
  local d=$1 conf=${2:-} port=${3:-}
  mkdir -p "$d/store"
  d=$(cd "$d" && pwd)
  [ -n "$port" ] || port=$(free_ports 1)
  local args=(-a 127.0.0.1 -p "$port")
  [ "${NATS_JETSTREAM:-on}" = off ] || args+=(-js -sd "$d/store")
  [ -n "$conf" ] && args+=(-c "$conf")
  : >"$d/server.log"
  (exec setsid "$server_bin" "${args[@]}" >>"$d/server.log" 2>&1 </dev/null) &
  echo $! >"$d/server.pid"
  if [ -n "${NATS_OWNER_PID:-}" ]; then
    (watch_owner "$NATS_OWNER_PID" "$(cat "$d/server.pid")" "$d") >/dev/null 2>&1 </dev/null &
  fi
  local i
  for i in $(seq 1 200); do
    if grep -q "Server is ready" "$d/server.log" 2>/dev/null; then
      echo "PORT=$port"
      return 0
    fi
    alive "$(cat "$d/server.pid")" || break
    sleep 0.05
  done
  echo "nats-server did not become ready; log follows" >&2
  tail -n 40 "$d/server.log" >&2 || true
  stop_server "$d"
  return 1
}

# Running, not just a zombie waiting for the container's init to reap it.
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}

# Ends the server and its store when the process that owns it (a test that
# crashed or was killed) is gone.
watch_owner() {
  local owner=$1 pid=$2 d=$3
  while alive "$pid"; do
    if ! kill -0 "$owner" 2>/dev/null; then
      kill -9 "$pid" 2>/dev/null || true
      rm -rf "$d"
      return
    fi
    sleep 1
  done
}

# A halted server is ended gracefully; one whose store is thrown away next
# needs no shutdown.
stop_server() {
  local d=$1 sig=${2:-TERM} pid i
  [ -s "$d/server.pid" ] || return 0
  pid=$(cat "$d/server.pid")
  kill -s "$sig" "$pid" 2>/dev/null || true
  for i in $(seq 1 100); do
    alive "$pid" || break
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$d/server.pid"
}

case "$cmd" in
  start) start "$dir" "${3:-}" "${4:-}" ;;
  halt) stop_server "$dir" ;;
  stop) stop_server "$dir" KILL; rm -rf "$dir" ;;
  *) echo "usage: $0 start DIR [CONFIG] [PORT] | halt DIR | stop DIR" >&2; exit 2 ;;
esac
