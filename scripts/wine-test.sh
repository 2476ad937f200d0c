#!/usr/bin/env bash
# The Windows release, for real: builds the zip with scripts/package-windows.sh,
# unpacks it into a fresh wine prefix and runs the programs from it.
#  1. The Windows unit tests (console keys and console restore, subjects and
#     nkeys) under wine.
#  2. -version names the TLS library; two packaging runs give the same
#     torvi-client.exe (when TORVI_WINE_REPRODUCE=1, as CI sets it).
#  3. Live, headless, over TLS: sim-emulator.exe plays a recording into the
#     named mapping; torvi-client.exe -tui=false streams it to Linux's
#     clickhouse-server (native TLS, HTTPS) and a TLS-only nats-server, with
#     certificates made here: trusted through -clickhouse.ca-file and
#     -nats.ca-file, then through the CA imported into the user's Root store
#     with no CA file; frames read = rows = messages. A wrong CA and a wrong
#     host name are refused with one line and the other output runs on.
#     /metrics is scraped from Linux with curl and checked with promtool.
#  4. import with no path reads the simulator's telemetry folder.
#  5. The dashboard in tmux: the cockpit shows track and car; q, and then
#     Ctrl+C, end it with status 0 and the console given back.
#  6. Out of the box (run before 5): no options, the zip's config.yaml: the
#     frames of a live session in the DuckDB file in Documents; import with
#     no path into it, once.
#  7. (before 5) A simulator killed outright is lost, then back, each said.
#  8. A start-up failure in a window of its own (a double click, the console
#     process count stood in for by TORVI_CONSOLE_PROCESSES=1): the reason
#     is on the screen above the prompt, before a key is pressed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build="$root/build-win"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

work=$(mktemp -d)

# Wine puts the prefix's Documents folder in HOME: a home of the run's own
# keeps the runs apart and the user's own home untouched.
mkdir -p "$work/home"
export HOME="$work/home"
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
# The release zip and, in the same build, the test programs.
scripts/package-windows.sh --out "$work/dist" --build-dir "$build" >"$work/package.log" 2>&1 || {
  tail -n 40 "$work/package.log" >&2
  echo "wine-test: packaging failed" >&2
  exit 1
}
cmake --build "$build" -j "$(nproc)" --target sim-emulator win-trust-ca tui_test tui_console_test nats_test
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
if ! script -qec "cd '$build' && ctest --output-on-failure --timeout 120 >'$work/unit.log' 2>&1" \
  /dev/null >/dev/null </dev/null; then
  # Once seen in CI and not again in many runs: a unit test under wine that
  # failed (TuiWidgets.FlagColourAndBadge) and passed when run again. Its
  # output is shown so that it can be looked into; a failure that comes
  # again fails the run.
  echo "wine-test: a unit test under wine failed; its output, then one more run of the failed ones:"
  tr -d '\r' <"$work/unit.log" | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | grep -v ' Passed ' | tail -n 80
  script -qec "cd '$build' && ctest --rerun-failed --output-on-failure --timeout 120 >'$work/unit-again.log' 2>&1" \
    /dev/null >/dev/null </dev/null || { cp "$work/unit-again.log" "$work/unit.log"; fail "unit tests under wine failed twice"; }
  echo "wine-test: the failed unit tests passed when run again"
fi
! grep -q 'Skipped' "$work/unit.log" || fail "unit tests under wine skipped"
echo "wine-test: unit tests under wine: $(grep -o '[0-9]*% tests passed.*' "$work/unit.log")"

# 2. The release zip, unpacked where a racer would put it.
zip=$(ls "$work"/dist/torvi-client-*-windows-x64.zip)
unzip -q "$zip" -d "$work/unzipped" || fail "the zip does not unpack"
release=$(ls -d "$work"/unzipped/torvi-client-*-windows-x64)
for f in torvi-client.exe ibt-dump.exe duckdb.dll config.yaml README.txt THIRD-PARTY-NOTICES.txt; do
  [ -s "$release/$f" ] || fail "the zip has no $f"
done
grep -q 'developed by the OpenSSL Project' "$release/THIRD-PARTY-NOTICES.txt" &&
  grep -q 'written by Eric Young' "$release/THIRD-PARTY-NOTICES.txt" ||
  fail "the notices lack LibreSSL's acknowledgements"
exe="$release/torvi-client.exe"
echo "wine-test: $(grep -o 'sha256 .*' "$work/package.log" | tail -n 1); $(ls "$release" | tr '\n' ' ')"
if [ "${TORVI_WINE_REPRODUCE:-0}" = 1 ]; then
  # The same commit built again elsewhere gives the same bytes.
  scripts/package-windows.sh --out "$work/dist2" --build-dir "$work/build-package-2" \
    >"$work/package2.log" 2>&1 || fail "second packaging failed"
  first=$(grep -o 'torvi-client.exe sha256 [0-9a-f]*' "$work/package.log")
  second=$(grep -o 'torvi-client.exe sha256 [0-9a-f]*' "$work/package2.log")
  [ -n "$first" ] && [ "$first" = "$second" ] || fail "two builds differ: $first / $second"
  cmp -s "$zip" "$(ls "$work"/dist2/*.zip)" || fail "two zips differ"
  echo "wine-test: two packaging runs: the same $first and the same zip"
fi

"$wine" "$exe" -version 2>&1 | tr -d '\r' >"$work/version.log"
grep -qx 'torvi-client [0-9.]* (TLS: LibreSSL [0-9.]*)' "$work/version.log" ||
  fail "-version does not name the TLS library: $(cat "$work/version.log")"
echo "wine-test: $(cat "$work/version.log")"
cp "$root/samples/demo.ibt" "$work/demo recording.ibt"
# A name that is not ASCII: arguments and file names are UTF-8 (the
# program's manifest).
cp "$root/samples/demo.ibt" "$work/démo ü.ibt"

# 3. Live and headless, into the servers on Linux, over TLS with
# certificates made here: the server's is for the address 127.0.0.1 only
# ("localhost" is another host), signed by the test CA; another CA signs
# nothing of ours.
certs="$work/certs"
mkdir -p "$certs"
(
  cd "$certs"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=torvi wine test CA" \
    -keyout ca.key -out ca.pem
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=torvi other CA" \
    -keyout other-ca.key -out other-ca.pem
  openssl req -newkey rsa:2048 -nodes -subj "/CN=torvi wine test server" \
    -keyout server.key -out server.csr
  printf 'subjectAltName=IP:127.0.0.1\n' >san.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile san.ext -out server.crt
) >/dev/null 2>&1 || fail "openssl could not make the certificates"
eval "$(CLICKHOUSE_TLS_CERT="$certs/server.crt" CLICKHOUSE_TLS_KEY="$certs/server.key" \
  CLICKHOUSE_TLS_CA="$certs/ca.pem" scripts/clickhouse-server.sh start "$work/ch" $$ |
  grep -E '^(NATIVE|HTTP|NATIVE_TLS|HTTPS)=')"
nats_monitor=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nats.conf" <<CONF
http: "127.0.0.1:$nats_monitor"
tls {
  cert_file: "$certs/server.crt"
  key_file: "$certs/server.key"
}
CONF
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
# live_run NAME REFUSED LINE OPTIONS...: REFUSED is none, clickhouse or nats
# (the output whose certificate check must fail, with LINE in its one line).
live_run() {
  local name=$1 refused=$2 line=$3
  shift 3
  local table="wine_$name" stream="WINE_${name^^}" log="$work/client-$name.log"
  local metrics_port
  metrics_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  ch_query "CREATE TABLE default.$table ($columns) ENGINE = MergeTree() ORDER BY (timestamp, session_tick)" ||
    fail "$name: cannot create the table"
  "$wine" "$exe" -tui=false -log.interval=2s -clickhouse.table="$table" \
    -nats.enabled=true -nats.stream="$stream" -nats.subject="wine.$name" \
    -metrics.addr="127.0.0.1:$metrics_port" "$@" >"$log" 2>&1 &
  client=$!
  wait_for 60 grep -q 'Stream pipeline initialized. Ready.' "$log" ||
    fail "$name: the client did not start"
  "$wine" "$build/tools/sim-emulator/sim-emulator.exe" -speed 2 -ticks "$ticks" \
    "$(winpath "$work/demo recording.ibt")" >"$work/emulator-$name.log" 2>&1 ||
    fail "$name: the emulator failed"
  # The run settles: every frame read is written and published by the
  # outputs that are on.
  local scrape="$work/metrics-$name.txt" read=0 inserted=-1 messages=-1
  settled() {
    curl -sf "http://127.0.0.1:$metrics_port/metrics" >"$scrape" || return 1
    read=$(metric "$scrape" torvi_telemetry_frames_read_total)
    inserted=$(metric "$scrape" torvi_clickhouse_records_inserted_total)
    messages=$(stream_messages "$stream")
    [ "${read:-0}" -gt 0 ] || return 1
    case "$refused" in
      clickhouse) [ "$read" = "$messages" ] ;;
      nats) [ "$read" = "$inserted" ] ;;
      *) [ "$read" = "$inserted" ] && [ "$read" = "$messages" ] ;;
    esac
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
  local rows checks
  rows=$(ch_query "SELECT count() FROM default.$table")
  messages=$(stream_messages "$stream")
  checks=$(unix_text "$log" | grep -c 'certificate verify failed' || true)
  case "$refused" in
    none)
      [ "$rows" = "$read" ] || fail "$name: $rows rows for $read frames"
      [ "$messages" = "$read" ] || fail "$name: $messages messages for $read frames"
      [ "$(ch_query "SELECT any(track_name) FROM default.$table")" = "Lime Rock Park" ] ||
        fail "$name: rows without the session's track"
      [ "$checks" = 0 ] || fail "$name: a certificate check failed"
      echo "wine-test: $name: $ticks ticks played, frames read $read = rows $rows = messages $messages; /metrics passes promtool"
      ;;
    *)
      [ "$checks" = 1 ] || fail "$name: $checks certificate lines, not one"
      local tag="[ClickHouse]"
      [ "$refused" = nats ] && tag="[NATS]"
      unix_text "$log" | grep 'certificate verify failed' | grep -qF "$tag" ||
        fail "$name: the certificate line is not $tag's"
      unix_text "$log" | grep 'certificate verify failed' | grep -qF "$line" ||
        fail "$name: the certificate line does not say \"$line\""
      if [ "$refused" = clickhouse ]; then
        [ "$rows" = 0 ] || fail "$name: $rows rows despite the failed check"
        [ "$messages" = "$read" ] || fail "$name: $messages messages for $read frames"
      else
        [ "$messages" = 0 ] || fail "$name: $messages messages despite the failed check"
        [ "$rows" = "$read" ] || fail "$name: $rows rows for $read frames"
      fi
      echo "wine-test: $name: refused in one line ($(unix_text "$log" | grep -o 'certificate verify failed.*' | cut -c1-90)...); the other output took all $read frames"
      ;;
  esac
}
ca=$(winpath "$certs/ca.pem")
other_ca=$(winpath "$certs/other-ca.pem")
native_tls="127.0.0.1:$NATIVE_TLS"
nats_tls="tls://127.0.0.1:$nats_port"
live_run tls_native none "" -clickhouse.addr="$native_tls" -clickhouse.secure=true \
  -clickhouse.ca-file="$ca" -nats.url="$nats_tls" -nats.ca-file="$ca"
live_run tls_https none "" -clickhouse.addr="https://127.0.0.1:$HTTPS" -clickhouse.ca-file="$ca" \
  -nats.url="$nats_tls" -nats.ca-file="$ca"
live_run wrong_ca_clickhouse clickhouse "give the CA's certificate with -clickhouse.ca-file" \
  -clickhouse.addr="$native_tls" -clickhouse.secure=true -clickhouse.ca-file="$other_ca" \
  -nats.url="$nats_tls" -nats.ca-file="$ca"
live_run wrong_host_clickhouse clickhouse "the server's certificate is not for localhost" \
  -clickhouse.addr="https://localhost:$HTTPS" -clickhouse.ca-file="$ca" \
  -nats.url="$nats_tls" -nats.ca-file="$ca"
live_run wrong_ca_nats nats "give the CA's certificate with -nats.ca-file" \
  -clickhouse.addr="$native_tls" -clickhouse.secure=true -clickhouse.ca-file="$ca" \
  -nats.url="$nats_tls" -nats.ca-file="$other_ca"
live_run wrong_host_nats nats "the server's certificate is not for localhost" \
  -clickhouse.addr="https://127.0.0.1:$HTTPS" -clickhouse.ca-file="$ca" \
  -nats.url="tls://localhost:$nats_port" -nats.ca-file="$ca"
# Without a CA file the program trusts what Windows trusts: first not the
# test CA, then, once it is imported into the user's Root store, it.
live_run untrusted_by_windows clickhouse "give the CA's certificate with -clickhouse.ca-file" \
  -clickhouse.addr="$native_tls" -clickhouse.secure=true -nats.url="$nats_tls" -nats.ca-file="$ca"
"$wine" "$build/tools/win-trust-ca/win-trust-ca.exe" "$ca" >"$work/trust.log" 2>&1 ||
  fail "the test CA could not be imported into the Root store"
live_run trusted_by_windows_native none "" -clickhouse.addr="$native_tls" -clickhouse.secure=true \
  -nats.url="$nats_tls"
live_run trusted_by_windows_https none "" -clickhouse.addr="https://127.0.0.1:$HTTPS" \
  -nats.url="$nats_tls"

# 4. import with no path: the simulator's telemetry folder in Documents,
# named by the program; first missing, then holding a recording.
import_run() {
  "$wine" "$exe" import -clickhouse.addr="127.0.0.1:$NATIVE" -clickhouse.table=wine_import 2>&1 |
    tr -d '\r' >"$work/import.log"
}
ch_query "CREATE TABLE default.wine_import ($columns) ENGINE = MergeTree() ORDER BY (timestamp, session_tick)" ||
  fail "import: cannot create the table"
import_run || true
telemetry=$(sed -n "s/^.*\[Import\] No path given: importing the simulator's telemetry folder //p" "$work/import.log")
[ -n "$telemetry" ] || fail "import: no line naming the simulator's telemetry folder"
case "$telemetry" in
  *'\Documents\iRacing\telemetry') ;;
  *) fail "import: the folder is not Documents\\iRacing\\telemetry: $telemetry" ;;
esac
telemetry_unix=$("$wine" winepath -u "$telemetry" 2>/dev/null | tr -d '\r')
mkdir -p "$telemetry_unix"
cp "$root/samples/demo.ibt" "$telemetry_unix/demo session.ibt"
import_run || fail "import: failed from $telemetry"
imported=$(ch_query "SELECT count() FROM default.wine_import")
[ "$imported" = 12624 ] || fail "import: $imported rows from the telemetry folder, not 12624"
echo "wine-test: import with no path: $telemetry, 12624 rows"

# 6. Out of the box: the zip's config.yaml keeps every frame in a DuckDB
# file in Documents. The program started with no options beside its
# config.yaml (no terminal: headless) takes a live session from the
# emulator; the file appears in the prefix's Documents folder and holds a
# row per frame read (counted afterwards with libduckdb on Linux, the same
# file format). Then import with no path adds the telemetry folder's
# recording, once.
linux_client="$root/build/torvi-client"
if [ -x "$linux_client" ]; then
  log="$work/client-duckdb.log"
  (cd "$release" && exec "$wine" "$exe" >"$log" 2>&1) &
  client=$!
  wait_for 60 grep -q 'Stream pipeline initialized. Ready.' "$log" ||
    fail "duckdb: the client did not start"
  store_win=$(unix_text "$log" | sed -n 's/^.*\[ClickHouse\] Connected to the DuckDB store \(.*\) (dynamic session tables enabled)$/\1/p')
  [ -n "$store_win" ] || fail "duckdb: no line naming the store"
  case "$store_win" in
    *'\Documents\torvi-client\telemetry.duckdb') ;;
    *) fail "duckdb: the store is not Documents\\torvi-client\\telemetry.duckdb: $store_win" ;;
  esac
  "$wine" "$build/tools/sim-emulator/sim-emulator.exe" -speed 2 -ticks "$ticks" \
    "$(winpath "$work/demo recording.ibt")" >"$work/emulator-duckdb.log" 2>&1 ||
    fail "duckdb: the emulator failed"
  read=0
  inserted=-1
  stored_all() {
    curl -sf "http://127.0.0.1:2112/metrics" >"$work/metrics-duckdb.txt" || return 1
    read=$(metric "$work/metrics-duckdb.txt" torvi_telemetry_frames_read_total)
    inserted=$(metric "$work/metrics-duckdb.txt" torvi_clickhouse_records_inserted_total)
    [ "${read:-0}" -gt 0 ] && [ "$read" = "$inserted" ]
  }
  # The store's cadence is 5 s: the last insert comes up to 5 s after the
  # last frame.
  wait_for 30 stored_all || fail "duckdb: not settled: read=$read inserted=$inserted"
  kill -INT "$client"
  status=0
  wait "$client" || status=$?
  client=""
  [ "$status" -eq 0 ] || fail "duckdb: the client exited with $status"
  store=$("$wine" winepath -u "$store_win" 2>/dev/null | tr -d '\r')
  [ -s "$store" ] || fail "duckdb: no file at $store"
  duck() { "$linux_client" -clickhouse.addr="duckdb:$store" -query "$1"; }
  table=$(duck "SELECT table_name FROM information_schema.tables WHERE table_name LIKE '%_iracing_telemetry'")
  [ -n "$table" ] || fail "duckdb: no telemetry table in $store"
  rows=$(duck "SELECT count(*) FROM \"$table\"")
  [ "$rows" = "$read" ] || fail "duckdb: $rows rows for $read frames"
  echo "wine-test: out of the box: frames read $read = rows $rows in $store_win"
  for round in 1 2; do
    (cd "$release" && "$wine" "$exe" import 2>&1 | tr -d '\r' >"$work/import-duckdb.log") ||
      fail "duckdb: import with no path failed"
  done
  grep -q 'skipped, already imported' "$work/import-duckdb.log" ||
    fail "duckdb: the second import did not skip the recording"
  imported=$(duck "SELECT sum(rows) FROM torvi_imports WHERE complete = 1")
  [ "$imported" = 12624 ] || fail "duckdb: $imported rows imported from the telemetry folder, not 12624"
  echo "wine-test: import with no path into the DuckDB store: 12624 rows, once"
else
  echo "wine-test: no Linux build at $linux_client: the DuckDB file is not counted"
fi

# 7. A simulator killed outright (its status left set, and on Windows its
# region kept alive by the reader's own handle) is lost within seconds and
# read again once it is back, each said once.
log="$work/client-killed.log"
"$wine" "$exe" -tui=false -metrics.enabled=false -clickhouse.enabled=false -log.interval=1s \
  >"$log" 2>&1 &
client=$!
wait_for 60 grep -q 'Stream pipeline initialized. Ready.' "$log" || fail "killed: the client did not start"
"$wine" "$build/tools/sim-emulator/sim-emulator.exe" -loop "$(winpath "$work/demo recording.ibt")" \
  >"$work/emulator-killed.log" 2>&1 &
sim=$!
wait_for 60 grep -q 'Telemetry\] Tick' "$log" || fail "killed: no frames from the emulator"
kill -9 "$sim"
wait "$sim" 2>/dev/null || true
wait_for 30 grep -q 'Simulator lost: ' "$log" || fail "killed: no line saying the simulator is lost"
"$wine" "$build/tools/sim-emulator/sim-emulator.exe" -ticks 300 "$(winpath "$work/demo recording.ibt")" \
  >"$work/emulator-killed-2.log" 2>&1 &
sim=$!
wait_for 60 grep -q 'Simulator back: ' "$log" || fail "killed: no line saying the simulator is back"
wait "$sim" 2>/dev/null || true
kill -INT "$client"
wait "$client" || fail "killed: the client exited with $?"
client=""
[ "$(unix_text "$log" | grep -c 'Simulator lost: ')" -ge 1 ] && [ "$(unix_text "$log" | grep -c 'Simulator back: ')" = 1 ] ||
  fail "killed: lost/back said $(unix_text "$log" | grep -c 'Simulator lost: ')/$(unix_text "$log" | grep -c 'Simulator back: ') times"
echo "wine-test: a killed simulator: $(unix_text "$log" | grep -o 'Simulator lost: .*' | head -n 1 | cut -c1-100); then back"

# 5. The dashboard in tmux: a replay, so the screen does not depend on timing,
# of a file whose name is not ASCII.
# Wine's console counts the bytes of style sequences as columns, so a styled
# line wraps early there (a Windows console does not); without colours (only
# bold is left) and in a tall pane the frame still fits, and the checks read
# the screen with its rows joined (a wrap at a space may lose the space).
dash() {  # key
  # A server of its own per run: a new session on a server that is still
  # going away fails.
  tmux_socket="torvi-wine-$$-$1"
  # The status appears whole (renamed into place once both lines are in).
  rm -f "$work/dash.status"
  tmux -L "$tmux_socket" new-session -d -s t -x 130 -y 60 \
    "cd '$work' && NO_COLOR=1 WINEPREFIX='$WINEPREFIX' WINEDEBUG=-all '$wine' '$exe' \
       -replay.file='$(winpath "$work/démo ü.ibt")' -replay.loop=true \
       -metrics.enabled=false -clickhouse.enabled=false; \
     echo \"exit=\$?\" >'$work/dash.status.part'; \
     stty -a | tr ' ;' '\n\n' | grep -x -e icanon -e echo | tr '\n' ' ' >>'$work/dash.status.part'; \
     mv '$work/dash.status.part' '$work/dash.status'; \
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

# 8. A missing replay file in a window of its own: the reason, then the prompt.
tmux_socket="torvi-wine-$$-prompt"
tmux -L "$tmux_socket" new-session -d -s t -x 130 -y 30 \
  "cd '$work' && NO_COLOR=1 TORVI_CONSOLE_PROCESSES=1 WINEPREFIX='$WINEPREFIX' WINEDEBUG=-all \
     '$wine' '$exe' -replay.file='$(winpath "$work/missing.ibt")' -metrics.enabled=false \
     -clickhouse.enabled=false -nats.enabled=false; sleep 60"
prompted() {
  tmux -L "$tmux_socket" capture-pane -t t -p >"$work/prompt.txt"
  grep -q 'Press any key to close this window' "$work/prompt.txt"
}
wait_for 60 prompted || fail "double click: no prompt: $(tr '\n' ' ' <"$work/prompt.txt")"
reason=$(grep -n 'Failed to load replay file' "$work/prompt.txt" | head -n 1 | cut -d: -f1)
prompt=$(grep -n 'Press any key to close this window' "$work/prompt.txt" | head -n 1 | cut -d: -f1)
[ -n "$reason" ] && [ "$reason" -lt "$prompt" ] ||
  fail "double click: the reason is not above the prompt: $(tr '\n' ' ' <"$work/prompt.txt")"
echo "wine-test: double click: $(sed -n "${reason}p" "$work/prompt.txt" | cut -c1-90), then the prompt"
tmux -L "$tmux_socket" send-keys -t t x
tmux -L "$tmux_socket" kill-server 2>/dev/null || true
