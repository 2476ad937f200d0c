#!/usr/bin/env bash
# The live reader on Windows for real: cross-builds sim-emulator.exe and
# live-probe.exe with mingw-w64 and runs both under wine. The probe must
# attach to the emulator's named mapping and event, follow its ticks, see
# the session text change, and report "simulator disconnected" at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-win"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target sim-emulator live-probe

work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
cleanup() { "$wineserver" -k 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
"$wine" wineboot -i >/dev/null 2>&1 || true

cp "$root/samples/demo.ibt" "$work/demo.ibt"
"$wine" "$build/tools/live-probe/live-probe.exe" -wait 60 >"$work/probe.log" 2>&1 &
probe=$!
sleep 2
"$wine" "$build/tools/sim-emulator/sim-emulator.exe" -speed 2 -ticks 480 \
  -rename-track-after 200 "Wine Ring" 'Z:'"${work//\//\\}"'\demo.ibt' >"$work/emulator.log" 2>&1
status=0
wait "$probe" || status=$?
# Windows writes text with CR LF line ends.
tr -d '\r' <"$work/probe.log" >"$work/probe.txt" && mv "$work/probe.txt" "$work/probe.log"

fail() { echo "wine-test: $*" >&2; sed -n '1,5p;$p' "$work/probe.log" >&2; cat "$work/emulator.log" >&2; exit 1; }
[ "$status" -eq 0 ] || fail "live-probe exited with $status"
frames=$(grep -c '^frame ' "$work/probe.log" || true)
[ "$frames" -ge 100 ] || fail "only $frames frames seen"
grep -q '^frame [0-9]* track=Lime Rock Park$' "$work/probe.log" || fail "no frame of the first session text"
grep -q '^frame [0-9]* track=Wine Ring$' "$work/probe.log" || fail "the changed session text was not seen"
[ "$(tail -n 1 "$work/probe.log")" = "error: simulator disconnected" ] || fail "no disconnection at the end"
# Ticks only ever grow.
grep '^frame ' "$work/probe.log" | awk '{ if (NR > 1 && $2 <= prev) exit 1; prev = $2 }' ||
  fail "ticks went backwards"
echo "wine-test: $frames live frames under wine, session change and disconnection seen"
