#!/usr/bin/env bash
# Starts and stops a throw-away Debian clickhouse-server for tests: loopback
# only, free ports, a temporary data directory, no systemd.
#
#   clickhouse-server.sh start DIR [OWNER_PID]
#       prints NATIVE=, HTTP=, NATIVE_TLS=, HTTPS=, CA= lines once the server
#       answers; with OWNER_PID the server is also stopped when that process
#       ends, so a test killed by a time-out leaves nothing running
#   clickhouse-server.sh restart DIR -> same ports, same data
#   clickhouse-server.sh stop DIR    -> stops it and removes DIR
#
# The server has a user "torvi" with password "s3cret pass" whose profile
# allows LowCardinality columns, a user "stock" (no password) with the
# server's own defaults, as Debian's package ships them (no LowCardinality
# columns), and TLS ports with a certificate for
# "localhost" and 127.0.0.1 signed by a CA written to DIR/ca.pem (or the
# certificate and key in CLICKHOUSE_TLS_CERT and CLICKHOUSE_TLS_KEY, signed by
# the CA in CLICKHOUSE_TLS_CA).
set -euo pipefail

cmd=${1:-}
dir=${2:-}
owner=${3:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
server_bin=${CLICKHOUSE_SERVER_BIN:-/usr/sbin/clickhouse-server}

# shellcheck source=lib/processes.sh
. "$(dirname "$0")/lib/processes.sh"

make_certs() {
  local d=$1
  [ -s "$d/server.crt" ] && return 0
  # A test may bring its own CA and server certificate.
  if [ -n "${CLICKHOUSE_TLS_CERT:-}" ]; then
    cp "$CLICKHOUSE_TLS_CERT" "$d/server.crt"
    cp "$CLICKHOUSE_TLS_KEY" "$d/server.key"
    cp "$CLICKHOUSE_TLS_CA" "$d/ca.pem"
    return 0
  fi
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=torvi test CA" \
    -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$d/san.ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 2 -extfile "$d/san.ext" -out "$d/server.crt" 2>/dev/null
}

write_config() {
  local d=$1 native=$2 http=$3 native_tls=$4 https=$5
  mkdir -p "$d/data/tmp" "$d/data/user_files" "$d/log"
  cat >"$d/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <logger><level>warning</level><log>$d/log/server.log</log><errorlog>$d/log/error.log</errorlog></logger>
  <listen_host>127.0.0.1</listen_host>
  <tcp_port>$native</tcp_port>
  <http_port>$http</http_port>
  <tcp_port_secure>$native_tls</tcp_port_secure>
  <https_port>$https</https_port>
  <openSSL>
    <server>
      <certificateFile>$d/server.crt</certificateFile>
      <privateKeyFile>$d/server.key</privateKeyFile>
      <verificationMode>none</verificationMode>
      <loadDefaultCAFile>false</loadDefaultCAFile>
      <cacheSessions>true</cacheSessions>
      <disableProtocols>sslv2,sslv3</disableProtocols>
      <preferServerCiphers>true</preferServerCiphers>
    </server>
  </openSSL>
  <keep_alive_timeout>3</keep_alive_timeout>
  <shutdown_wait_unfinished>1</shutdown_wait_unfinished>
  <max_connections>256</max_connections>
  <max_concurrent_queries>64</max_concurrent_queries>
  <uncompressed_cache_size>67108864</uncompressed_cache_size>
  <mark_cache_size>67108864</mark_cache_size>
  <path>$d/data/</path>
  <tmp_path>$d/data/tmp/</tmp_path>
  <user_files_path>$d/data/user_files/</user_files_path>
  <users_config>$d/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <timezone>UTC</timezone>
  <mlock_executable>false</mlock_executable>
  <builtin_dictionaries_reload_interval>3600</builtin_dictionaries_reload_interval>
</yandex>
XML
  cat >"$d/users.xml" <<'XML'
<?xml version="1.0"?>
<yandex>
  <profiles>
    <default>
      <max_memory_usage>2000000000</max_memory_usage>
      <allow_experimental_low_cardinality_type>1</allow_experimental_low_cardinality_type>
    </default>
    <stock>
      <max_memory_usage>2000000000</max_memory_usage>
      <allow_experimental_low_cardinality_type>0</allow_experimental_low_cardinality_type>
    </stock>
  </profiles>
  <users>
    <default>
      <password></password>
      <networks><ip>127.0.0.1</ip></networks>
      <profile>default</profile>
      <quota>default</quota>
    </default>
    <torvi>
      <password>s3cret pass</password>
      <networks><ip>127.0.0.1</ip></networks>
      <profile>default</profile>
      <quota>default</quota>
    </torvi>
    <stock>
      <password></password>
      <networks><ip>127.0.0.1</ip></networks>
      <profile>stock</profile>
      <quota>default</quota>
    </stock>
  </users>
  <quotas><default><interval><duration>3600</duration><queries>0</queries><errors>0</errors><result_rows>0</result_rows><read_rows>0</read_rows><execution_time>0</execution_time></interval></default></quotas>
</yandex>
XML
}

start() {
  local d=$1
  mkdir -p "$d"
  d=$(cd "$d" && pwd)
  make_certs "$d"
  local native http native_tls https
  if [ -s "$d/ports" ]; then
    # A restart keeps the ports, so clients can reconnect to the same address.
    read -r native http native_tls https <"$d/ports"
  else
    read -r native http native_tls https < <(free_ports 4)
    echo "$native $http $native_tls $https" >"$d/ports"
  fi
  write_config "$d" "$native" "$http" "$native_tls" "$https"
  launch() {
    mkdir -p "$d/log"
    : >"$d/log/error.log"
    (cd "$d" && exec setsid "$server_bin" --config-file="$d/config.xml" \
      >"$d/log/stdout.log" 2>&1 </dev/null) &
    echo $! >"$d/server.pid"
  }
  launch
  if [ -n "$owner" ]; then
    echo "$owner" >"$d/owner"
  fi
  if [ -s "$d/owner" ] && [ ! -e "$d/watchdog" ]; then
    # Watches the owner across restarts; removes the data when it is gone.
    touch "$d/watchdog"
    (
      o=$(cat "$d/owner")
      while kill -0 "$o" 2>/dev/null && [ -d "$d" ]; do sleep 1; done
      [ -d "$d" ] && "$0" stop "$d"
    ) >/dev/null 2>&1 </dev/null &
  fi
  local i
  for i in $(seq 1 900); do
    # A server killed a moment ago (a test's crash) leaves the connections
    # it had accepted closing on its ports for a while: a restart on the
    # same ports that finds one still there is tried again, for up to 60 s.
    if [ "$i" -le 600 ] && ! kill -0 "$(cat "$d/server.pid")" 2>/dev/null &&
      grep -q 'Address already in use' "$d/log/error.log" 2>/dev/null; then
      sleep 1
      launch
      continue
    fi
    if curl -sf "http://127.0.0.1:$http/ping" >/dev/null 2>&1; then
      echo "NATIVE=$native"
      echo "HTTP=$http"
      echo "NATIVE_TLS=$native_tls"
      echo "HTTPS=$https"
      echo "CA=$d/ca.pem"
      return 0
    fi
    sleep 0.1
  done
  echo "clickhouse-server did not become ready; log follows" >&2
  tail -n 40 "$d/log/error.log" "$d/log/stdout.log" >&2 || true
  stop_server "$d"
  return 1
}

stop_server() {
  local d=$1 pid
  [ -s "$d/server.pid" ] || return 0
  pid=$(cat "$d/server.pid")
  # A server with idle client connections waits for them; tests do not.
  stop_pid "$pid"
  rm -f "$d/server.pid"
}

case "$cmd" in
  start) start "$dir" ;;
  restart) stop_server "$dir" && start "$dir" ;;
  stop) stop_server "$dir"; rm -rf "$dir" ;;
  *) echo "usage: $0 start|restart|stop DIR" >&2; exit 2 ;;
esac
