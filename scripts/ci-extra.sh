#!/usr/bin/env bash
# Time-boxed extra checks after the main suite: the Windows release under
# wine, short fuzz runs, then the suite under ASan/UBSan and under TSan while
# the CI budget allows.
# TORVI_CI_DEADLINE: seconds since the epoch after which no new step starts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deadline=${TORVI_CI_DEADLINE:-$(( $(date +%s) + 1800 ))}
left() { echo $(( deadline - $(date +%s) )); }

# The status server under attack (loopback only, about 15 s): a scrape
# answers within 1 s and memory stays small while hostile clients hold it.
if [ -x "$root/build/torvi-client" ]; then
  python3 "$root/scripts/attack-check.py" "$root/build"
fi

# The Windows release first (what the simulator's users run): the zip built
# with mingw-w64 (its libraries built once into a cached prefix), unpacked
# into a fresh wine prefix and run end to end over TLS against the servers
# on Linux, then its dashboard in tmux: about 8 minutes with the prefix
# cached. With time to spare the zip is built a second time in another
# folder to show the same bytes come out (about 6 minutes more).
if [ "$(left)" -gt 1200 ]; then
  TORVI_WINE_REPRODUCE=1 timeout 1500 "$root/scripts/wine-test.sh"
elif [ "$(left)" -gt 600 ]; then
  timeout 1200 "$root/scripts/wine-test.sh"
else
  echo "ci-extra: skipped the wine run (time)"
fi

# The locking contracts (base/thread_safety.hpp): clang checks them with
# -Wthread-safety in everything the program links; a warning fails the run.
# Unoptimised, without tests: about 4 minutes.
if [ "$(left)" -gt 600 ]; then
  clang_dir="$root/build-clang"
  # A compiler cache, when the machine has one, makes a repeated run quick.
  launcher=()
  if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="$root"
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$root" -B "$clang_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DTORVI_WERROR=ON \
    -DTORVI_BUILD_TESTS=OFF -DTORVI_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
  cmake --build "$clang_dir" -j "$(nproc)" --target torvi-client
  echo "ci-extra: clang build with the locking analysis clean"
else
  echo "ci-extra: skipped the clang build (time)"
fi

# Fuzzers: the decoder of telemetry files, the session-information parser,
# the status server's request parsing, the configuration (YAML, options,
# environment) and the frames the ingest command reads from messages.
if [ "$(left)" -gt 600 ]; then
  fuzz_dir="$root/build-fuzz"
  cmake -S "$root" -B "$fuzz_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DTORVI_FUZZ=ON \
    -DTORVI_BUILD_TESTS=OFF -DTORVI_BUILD_BENCH=OFF >/dev/null
  cmake --build "$fuzz_dir" -j "$(nproc)" --target fuzz_ibt fuzz_session_info fuzz_http_request fuzz_config \
    fuzz_frame_json
  corpus=$(mktemp -d)
  trap 'rm -rf "$corpus"' EXIT
  mkdir -p "$corpus/ibt" "$corpus/info" "$corpus/http" "$corpus/config" "$corpus/frames"
  printf 'clickhouse:\n  url: "http://u:p@h:8123"\n  batch_size: 10\nnats:\n  enabled: true\n  url: tls://x:1\nmetrics_port: 9100\n\0-tui=false\n-clickhouse.addr=clickhouse://a:b@c:9000\n-log.interval=1s\n\0TORVI_NATS_NKEY=SUAB\nTORVI_METRICS_ADDR=127.0.0.1:0\n' >"$corpus/config/all"
  printf 'replay: {speed: 2}\n\0import\n-import.jobs=3\n-import.block-rows=0x10\nrecordings\n\0TORVI_IMPORT_JOBS=4\n' >"$corpus/config/import"
  printf '\x05GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: text/plain\r\n\r\n' >"$corpus/http/get"
  printf '\x03POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;e\r\nhello\r\n0\r\nT: 1\r\n\r\nGET / HTTP/1.0\r\n\r\n' >"$corpus/http/chunked"
  printf '[{"timestamp":"2026-01-02T03:04:05.5Z","session_tick":7,"speed":12.5,"car_idx_track_surface":[1,-1],"driver_name":"A\\u00e9","raw_vars":{"x":1e-7}},{"lap":2,"x":[null,true,{}]}]' >"$corpus/frames/array"
  cp "$root/samples/demo.ibt" "$corpus/ibt/"
  head -c 20000 "$root/../shared/testdata/ibt/disk_short.ibt" > "$corpus/ibt/short" 2>/dev/null || true
  cp "$root/../shared/testdata/ibt/invalid_fragment.ibt" "$corpus/ibt/" 2>/dev/null || true
  (cd "$corpus" && "$fuzz_dir/fuzz/fuzz_ibt" -max_total_time=45 -max_len=65536 -rss_limit_mb=2048 \
     -print_final_stats=1 "$corpus/ibt" 2>&1 | tail -n 12)
  (cd "$corpus" && "$fuzz_dir/fuzz/fuzz_session_info" -max_total_time=30 -rss_limit_mb=2048 \
     -print_final_stats=1 "$corpus/info" 2>&1 | tail -n 12)
  (cd "$corpus" && "$fuzz_dir/fuzz/fuzz_http_request" -max_total_time=20 -max_len=4096 \
     -rss_limit_mb=2048 -print_final_stats=1 "$corpus/http" 2>&1 | tail -n 12)
  (cd "$corpus" && "$fuzz_dir/fuzz/fuzz_config" -max_total_time=20 -max_len=4096 \
     -rss_limit_mb=2048 -print_final_stats=1 "$corpus/config" 2>&1 | tail -n 12)
  (cd "$corpus" && "$fuzz_dir/fuzz/fuzz_frame_json" -max_total_time=20 -max_len=4096 \
     -rss_limit_mb=2048 -print_final_stats=1 "$corpus/frames" 2>&1 | tail -n 12)
  echo "ci-extra: fuzzers ran clean"
fi

# The suite under sanitizers (integration tests included).
if [ "$(left)" -gt 900 ]; then
  "$root/scripts/test.sh" --sanitize address
else
  echo "ci-extra: skipped the ASan/UBSan run (time)"
fi
if [ "$(left)" -gt 900 ]; then
  "$root/scripts/test.sh" --sanitize thread
else
  echo "ci-extra: skipped the TSan run (time)"
fi
