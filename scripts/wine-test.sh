#!/usr/bin/env bash
# The whole program on Windows, for real: cross-builds it with mingw-w64
# against the libraries of scripts/win-deps.sh and runs it under wine.
#  1. The Windows unit tests (console keys and console restore) under wine.
#  2. Live, headless: sim-emulator.exe plays a recording into the named
#     mapping; torvi-client.exe -tui=false streams it to Linux's
#     clickhouse-server (once over the native protocol, once over HTTP, each
#     into a pre-created table in the types the Debian server knows) and
#     nats-server; /metrics is scraped from Linux with curl and checked with
#     promtool; frames read = rows in ClickHouse = messages in the stream.
#  3. The dashboard in tmux: the cockpit shows track and car; q, and then
#     Ctrl+C, end it with status 0 and the console given back.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build="$root/build-win"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

deps=$(scripts/win-deps.sh)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTORVI_WERROR=ON -DTORVI_WIN_DEPS="$deps" >/dev/null
cmake --build "$build" -j "$(nproc)" --target torvi-client sim-emulator tui_test tui_console_test

work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
tmux_socket=""
client=""
cleanup() {
  [ -n "$client" ] && kill "$client" 2>/dev/null || true
  [ -n "$tmux_socket" ] && tmux -L "$tmux_socket" kill-server 2>/dev/null || true
  [ -d "$work/ch" ] && scripts/clickhouse-server.sh stop "$work/ch" >/dev/null 2>&1 || true
  [ -d "$work/nats" ] && scripts/nats-server.sh stop "$work/nats" >/dev/null 2>&1 || true
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
"$wine" wineboot -i >/dev/null 2>&1 || true

fail() {
  echo "wine-test: $*" >&2
  for f in "$work"/*.log; do
    [ -e "$f" ] || continue
    echo "--- $(basename "$f")" >&2
    tail -n 30 "$f" >&2
  done
  exit 1
}
# Windows writes text with CR LF line ends.
unix_text() { tr -d '\r' <"$1"; }
winpath() { echo 'Z:'"${1//\//\\}"; }
wait_for() {  # seconds command...
  local limit=$1
  shift
  local end=$(($(date +%s) + limit))
  until "$@"; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.2
  done
}

# 1. Unit tests under wine (ctest runs them through the toolchain's emulator),
# on a pseudo-terminal: wine gives a program a console only on a terminal.
script -qec "cd '$build' && ctest --output-on-failure --timeout 120 >'$work/unit.log' 2>&1" \
  /dev/null >/dev/null </dev/null || fail "unit tests under wine failed"
! grep -q 'Skipped' "$work/unit.log" || fail "unit tests under wine skipped"
echo "wine-test: unit tests under wine: $(grep -o '[0-9]*% tests passed.*' "$work/unit.log")"

# The build without OpenSSL says so, and refuses TLS at start-up with one line
# per output.
"$wine" "$build/torvi-client.exe" -version 2>&1 | tr -d '\r' >"$work/version.log"
grep -qx 'torvi-client [0-9.]* (no TLS: built without OpenSSL)' "$work/version.log" ||
  fail "-version does not say the build has no TLS"
"$wine" "$build/torvi-client.exe" -h 2>&1 | tr -d '\r' | tail -n 1 >"$work/help.log"
grep -q '^This build has no TLS support (built without OpenSSL)' "$work/help.log" ||
  fail "-h does not say the build has no TLS"
cp "$root/samples/demo.ibt" "$work/demo recording.ibt"
# A name that is not ASCII: arguments and file names are UTF-8 (the
# program's manifest).
cp "$root/samples/demo.ibt" "$work/démo ü.ibt"
no_tls() {  # options...
  "$wine" "$build/torvi-client.exe" -tui=false -metrics.enabled=false -replay.loop=false \
    -replay.speed=1000 -replay.file="$(winpath "$work/demo recording.ibt")" "$@" 2>&1 |
    tr -d '\r' | grep -c 'this build has no TLS support (built without OpenSSL)$' || true
}
[ "$(no_tls -clickhouse.addr=https://127.0.0.1:8443 -nats.enabled=true -nats.url=tls://127.0.0.1:4222)" = 2 ] ||
  fail "https:// and tls:// are not refused"
[ "$(no_tls -clickhouse.addr=127.0.0.1:9000 -clickhouse.secure=true)" = 1 ] ||
  fail "clickhouse.secure is not refused"
echo "wine-test: without OpenSSL: -version says so; https://, clickhouse.secure and tls:// refused at start-up"

# 2. Live and headless, into the servers on Linux.
eval "$(scripts/clickhouse-server.sh start "$work/ch" $$ | grep -E '^(NATIVE|HTTP)=')"
nats_monitor=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
echo "http: \"127.0.0.1:$nats_monitor\"" >"$work/nats.conf"
eval "$(NATS_OWNER_PID=$$ scripts/nats-server.sh start "$work/nats" "$work/nats.conf" | grep '^PORT=')"
nats_port=$PORT

ch_query() { curl -sf "http://127.0.0.1:$HTTP/" --data-binary "$1"; }
# The telemetry columns in types an 18.x server knows (no codecs, no DateTime64).
columns=$(grep -v '^#' "$root/scripts/telemetry-columns-18x.txt")
stream_messages() {
  curl -sf "http://127.0.0.1:$nats_monitor/jsz?streams=true" | python3 -c '
import json, sys
data = json.load(sys.stdin)
name = sys.argv[1]
for account in data.get("account_details", []):
    for stream in account.get("stream_detail", []):
        if stream["name"] == name:
            print(stream["state"]["messages"]); sys.exit(0)
print(0)' "$1"
}
metric() {  # scrape name
  awk -v n="$2" '$1 == n { printf "%d\n", $2 }' "$1"
}

ticks=600
live_run() {  # name clickhouse-address
  local name=$1 addr=$2
  local table="wine_$name" stream="WINE_${name^^}" log="$work/client-$name.log"
  local metrics_port
  metrics_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  ch_query "CREATE TABLE default.$table ($columns) ENGINE = MergeTree() ORDER BY (timestamp, session_tick)" ||
    fail "$name: cannot create the table"
  "$wine" "$build/torvi-client.exe" -tui=false -log.interval=2s \
    -clickhouse.addr="$addr" -clickhouse.table="$table" \
    -nats.enabled=true -nats.url="nats://127.0.0.1:$nats_port" -nats.stream="$stream" \
    -nats.subject="wine.$name" -metrics.addr="127.0.0.1:$metrics_port" >"$log" 2>&1 &
  client=$!
  wait_for 60 grep -q 'Stream pipeline initialized. Ready.' "$log" ||
    fail "$name: the client did not start"
  "$wine" "$build/tools/sim-emulator/sim-emulator.exe" -speed 2 -ticks "$ticks" \
    "$(winpath "$work/demo recording.ibt")" >"$work/emulator-$name.log" 2>&1 ||
    fail "$name: the emulator failed"
  # The run settles: every frame read is written and published.
  local scrape="$work/metrics-$name.txt" read=0 inserted=-1 messages=-1
  settled() {
    curl -sf "http://127.0.0.1:$metrics_port/metrics" >"$scrape" || return 1
    read=$(metric "$scrape" torvi_telemetry_frames_read_total)
    inserted=$(metric "$scrape" torvi_clickhouse_records_inserted_total)
    messages=$(stream_messages "$stream")
    [ "${read:-0}" -gt 0 ] && [ "$read" = "$inserted" ] && [ "$read" = "$messages" ]
  }
  wait_for 30 settled || fail "$name: not settled: read=$read inserted=$inserted messages=$messages"
  promtool check metrics <"$scrape" >"$work/promtool-$name.log" 2>&1 || [ $? -eq 3 ] ||
    fail "$name: promtool rejects the scrape"
  # Lint remarks on names fixed by contract only.
  if grep -v -x 'iracing_speed_meters_per_sec metric names should not contain abbreviated units' \
    "$work/promtool-$name.log" | grep -q .; then
    fail "$name: promtool remarks"
  fi
  kill -INT "$client"
  local status=0
  wait "$client" || status=$?
  client=""
  [ "$status" -eq 0 ] || fail "$name: the client exited with $status"
  unix_text "$log" | grep -q '\[Shutdown\] Clean exit complete.' || fail "$name: no clean shutdown"
  local rows
  rows=$(ch_query "SELECT count() FROM default.$table")
  [ "$rows" = "$read" ] || fail "$name: $rows rows for $read frames"
  messages=$(stream_messages "$stream")
  [ "$messages" = "$read" ] || fail "$name: $messages messages for $read frames"
  [ "$(ch_query "SELECT any(track_name) FROM default.$table")" = "Lime Rock Park" ] ||
    fail "$name: rows without the session's track"
  echo "wine-test: live over $name: $ticks ticks played, frames read $read = rows $rows = messages $messages; /metrics passes promtool"
}
live_run native "127.0.0.1:$NATIVE"
live_run http "http://127.0.0.1:$HTTP"

# 3. The dashboard in tmux: a replay, so the screen does not depend on timing,
# of a file whose name is not ASCII.
# Wine's console counts the bytes of style sequences as columns, so a styled
# line wraps early there (a Windows console does not); without colours (only
# bold is left) and in a tall pane the frame still fits, and the checks read
# the screen with its rows joined (a wrap at a space may lose the space).
dash() {  # key
  # A server of its own per run: a new session on a server that is still
  # going away fails.
  tmux_socket="torvi-wine-$$-$1"
  rm -f "$work/dash.status"
  tmux -L "$tmux_socket" new-session -d -s t -x 130 -y 60 \
    "cd '$work' && NO_COLOR=1 WINEPREFIX='$WINEPREFIX' WINEDEBUG=-all '$wine' '$build/torvi-client.exe' \
       -replay.file='$(winpath "$work/démo ü.ibt")' -replay.loop=true \
       -metrics.enabled=false -clickhouse.enabled=false; \
     echo \"exit=\$?\" >'$work/dash.status'; \
     stty -a | tr ' ;' '\n\n' | grep -x -e icanon -e echo | tr '\n' ' ' >>'$work/dash.status'; \
     sleep 60"
  screen() { tmux -L "$tmux_socket" capture-pane -t t -p | tr -d '\n'; }
  cockpit() {
    screen >"$work/screen.txt"
    grep -q 'TRACK: Lime Rock Park' "$work/screen.txt" &&
      grep -q 'CAR: #42 Global Mazda MX-5 Cup' "$work/screen.txt" &&
      grep -Eq 'Source: démo ?ü\.ibt' "$work/screen.txt" &&
      grep -q 'LAP PROGRESS' "$work/screen.txt"
  }
  wait_for 60 cockpit || {
    tmux -L "$tmux_socket" capture-pane -t t -p >"$work/screen.log"
    fail "dashboard ($1): no cockpit"
  }
  tmux -L "$tmux_socket" send-keys -t t "$1"
  wait_for 20 test -s "$work/dash.status" || {
    tmux -L "$tmux_socket" capture-pane -t t -p >"$work/screen.log"
    fail "dashboard ($1): did not end"
  }
  local status
  status=$(cat "$work/dash.status")
  [ "$status" = "exit=0
icanon echo " ] || fail "dashboard ($1): ended with: $status"
  [ "$(tmux -L "$tmux_socket" display -p -t t '#{alternate_on}')" = 0 ] ||
    fail "dashboard ($1): alternate screen left on"
  screen >"$work/screen.txt"
  ! grep -q 'LAP PROGRESS' "$work/screen.txt" || fail "dashboard ($1): cockpit left on the console"
  echo "wine-test: dashboard ($1): cockpit with track and car, exit 0, console given back"
  tmux -L "$tmux_socket" kill-server 2>/dev/null || true
}
dash q
dash C-c
