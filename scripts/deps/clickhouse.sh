#!/usr/bin/env bash
# Installs the embedded modern ClickHouse engine (libchdb.so from npm) into
# .deps/chdb: the program's embedded store (clickhouse.addr=local:DIR) and
# the encoder's round-trip tests load it with dlopen; nothing links it.
# Idempotent.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dest="$root/.deps/chdb"
pkg="@chdb/lib-linux-x64-gnu"
lib="$dest/node_modules/$pkg/libchdb.so"
[ -s "$lib" ] && exit 0
if ! command -v npm >/dev/null; then
  # Debian's npm; a machine with another Node.js distribution already has one.
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
echo "install-deps: fetching the embedded ClickHouse engine (npm $pkg, about 150 MB)"
mkdir -p "$dest"
npm install --silent --no-save --no-audit --no-fund --prefix "$dest" "$pkg" >/dev/null
[ -s "$lib" ] || { echo "clickhouse.sh: $lib missing after npm install" >&2; exit 1; }
