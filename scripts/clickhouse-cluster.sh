#!/usr/bin/env bash
# Starts and stops a throw-away ClickHouse cluster for tests: ZooKeeper (for
# the ON CLUSTER statements) and two Debian clickhouse-servers, each a shard
# of the cluster "torvi_test", all on loopback ports in folder DIR.
#
#   clickhouse-cluster.sh start DIR [OWNER_PID]
#       prints CLUSTER=, NATIVE1=, HTTP1=, NATIVE2=, HTTP2= and ZOOKEEPER=
#       lines once all three answer (NATIVE= and HTTP= name the first node,
#       as clickhouse-server.sh does); with OWNER_PID everything is also
#       stopped when that process ends
#   clickhouse-cluster.sh stop DIR
set -euo pipefail

cmd=${1:-}
dir=${2:-}
owner=${3:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR [OWNER_PID]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
cluster=torvi_test

# shellcheck source=lib/processes.sh
. "$(dirname "$0")/lib/processes.sh"

zookeeper_ready() {
  (
    exec 3<>"/dev/tcp/127.0.0.1/$1"
    printf 'ruok' >&3
    answer=""
    read -r -t 2 answer <&3 || true
    [ "$answer" = imok ]
  ) 2>/dev/null
}

start_zookeeper() {
  local d=$1 port=$2
  mkdir -p "$d/zookeeper/data"
  cat >"$d/zookeeper/zoo.cfg" <<CFG
tickTime=500
initLimit=10
syncLimit=5
dataDir=$d/zookeeper/data
clientPort=$port
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=ruok
CFG
  (cd "$d/zookeeper" && exec setsid java -Xmx256m -cp "/etc/zookeeper/conf:/usr/share/java/*" \
    org.apache.zookeeper.server.quorum.QuorumPeerMain "$d/zookeeper/zoo.cfg" \
    >"$d/zookeeper/out.log" 2>&1 </dev/null) &
  echo $! >"$d/zookeeper/pid"
  local i
  for i in $(seq 1 600); do
    zookeeper_ready "$port" && return 0
    sleep 0.1
  done
  echo "zookeeper did not become ready; log follows" >&2
  tail -n 40 "$d/zookeeper/out.log" >&2 || true
  return 1
}

# The cluster as both servers know it: one shard each.
cluster_config() {
  local zk=$1 native1=$2 native2=$3
  cat <<XML
<?xml version="1.0"?>
<yandex>
  <zookeeper><node><host>127.0.0.1</host><port>$zk</port></node></zookeeper>
  <remote_servers>
    <$cluster>
      <shard><replica><host>127.0.0.1</host><port>$native1</port></replica></shard>
      <shard><replica><host>127.0.0.1</host><port>$native2</port></replica></shard>
    </$cluster>
  </remote_servers>
  <distributed_ddl><path>/clickhouse/task_queue/ddl</path></distributed_ddl>
</yandex>
XML
}

start() {
  local d=$1
  mkdir -p "$d"
  d=$(cd "$d" && pwd)
  local zk n1 h1 t1 s1 n2 h2 t2 s2
  read -r zk n1 h1 t1 s1 n2 h2 t2 s2 < <(free_ports 9)
  echo "$zk" >"$d/zookeeper.port"
  # clickhouse-server.sh keeps ports it finds written, so each server knows
  # the other's before either starts.
  mkdir -p "$d/node1/config.d" "$d/node2/config.d"
  echo "$n1 $h1 $t1 $s1" >"$d/node1/ports"
  echo "$n2 $h2 $t2 $s2" >"$d/node2/ports"
  cluster_config "$zk" "$n1" "$n2" >"$d/node1/config.d/cluster.xml"
  cp "$d/node1/config.d/cluster.xml" "$d/node2/config.d/cluster.xml"
  if [ -n "$owner" ]; then
    (
      while kill -0 "$owner" 2>/dev/null && [ -d "$d" ]; do sleep 1; done
      [ -d "$d" ] && "$0" stop "$d"
    ) >/dev/null 2>&1 </dev/null &
  fi
  start_zookeeper "$d" "$zk" || { stop "$d"; return 1; }
  "$here/clickhouse-server.sh" start "$d/node1" >"$d/node1.env" || { stop "$d"; return 1; }
  "$here/clickhouse-server.sh" start "$d/node2" >"$d/node2.env" || { stop "$d"; return 1; }
  echo "CLUSTER=$cluster"
  echo "ZOOKEEPER=$zk"
  echo "NATIVE1=$n1"
  echo "HTTP1=$h1"
  echo "NATIVE2=$n2"
  echo "HTTP2=$h2"
  echo "NATIVE=$n1"
  echo "HTTP=$h1"
}

stop() {
  local d=$1
  for node in node1 node2; do
    [ -d "$d/$node" ] && "$here/clickhouse-server.sh" stop "$d/$node" >/dev/null 2>&1 || true
  done
  [ -s "$d/zookeeper/pid" ] && stop_pid "$(cat "$d/zookeeper/pid")"
  rm -rf "$d"
}

case "$cmd" in
  start) start "$dir" ;;
  stop) stop "$dir" ;;
  *) echo "usage: $0 start|stop DIR [OWNER_PID]" >&2; exit 2 ;;
esac
