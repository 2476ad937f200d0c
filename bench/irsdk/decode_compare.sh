#!/usr/bin/env bash
# Whole-process decode of real recordings into JSON lines: ibt-dump against
# two references doing the same job (bench/irsdk/reference: plain Python with
# struct and json; Go with encoding/binary and encoding/json, built here with
# Debian's golang-go, installed when missing). Each program runs three times
# per file, back to back, output to /dev/null; the medians and the ratios.
#
#   bench/irsdk/decode_compare.sh [BUILD_DIR] [FILE.ibt ...]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
shift || true
files=("$@")
[ ${#files[@]} -gt 0 ] || files=("$root/../shared/testdata/ibt/disk_amg_lap.ibt" "$root/samples/demo.ibt")
dump=$build/tools/ibt-dump/ibt-dump
[ -x "$dump" ] || { echo "no $dump: build first" >&2; exit 2; }
if ! command -v go >/dev/null; then
  echo "installing golang-go for the Go reference" >&2
  apt-get install -y -qq golang-go >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cp "$root/bench/irsdk/reference/ibt_to_json.go" . && GOCACHE=$work/cache GO111MODULE=off go build -o ibt_to_json_go ibt_to_json.go)

median_time() {  # median wall time of three runs of the command
  local times=()
  for _ in 1 2 3; do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -g | sed -n 2p
}

echo "uptime: $(uptime)"
echo "| file | records | ibt-dump | Python | Go | vs Python | vs Go |"
echo "|---|---|---|---|---|---|---|"
for f in "${files[@]}"; do
  records=$("$dump" "$f" | wc -l)
  ours=$(median_time "$dump" "$f")
  py=$(median_time python3 "$root/bench/irsdk/reference/ibt_to_json.py" "$f")
  go=$(median_time "$work/ibt_to_json_go" "$f")
  awk -v f="$(basename "$f")" -v n="$records" -v a="$ours" -v p="$py" -v g="$go" 'BEGIN {
    printf "| %s | %d | %.3f s | %.3f s | %.3f s | %.1fx | %.1fx |\n", f, n, a, p, g, p / a, g / a }'
done
echo "uptime: $(uptime)"
