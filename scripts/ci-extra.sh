#!/usr/bin/env bash
# Time-boxed extra checks after the main suite: short fuzz runs, the Windows
# build under wine, then the suite under ASan/UBSan and under TSan while the
# CI budget allows.
# TORVI_CI_DEADLINE: seconds since the epoch after which no new step starts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deadline=${TORVI_CI_DEADLINE:-$(( $(date +%s) + 1800 ))}
left() { echo $(( deadline - $(date +%s) )); }

# Fuzzers: the decoder of telemetry files and the session-information parser.
if [ "$(left)" -gt 600 ]; then
  fuzz_dir="$root/build-fuzz"
  cmake -S "$root" -B "$fuzz_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DTORVI_FUZZ=ON \
    -DTORVI_BUILD_TESTS=OFF -DTORVI_BUILD_BENCH=OFF >/dev/null
  cmake --build "$fuzz_dir" -j "$(nproc)" --target fuzz_ibt fuzz_session_info
  corpus=$(mktemp -d)
  trap 'rm -rf "$corpus"' EXIT
  mkdir -p "$corpus/ibt" "$corpus/info"
  cp "$root/samples/demo.ibt" "$corpus/ibt/"
  head -c 20000 "$root/../shared/testdata/ibt/disk_short.ibt" > "$corpus/ibt/short" 2>/dev/null || true
  cp "$root/../shared/testdata/ibt/invalid_fragment.ibt" "$corpus/ibt/" 2>/dev/null || true
  (cd "$corpus" && "$fuzz_dir/fuzz/fuzz_ibt" -max_total_time=45 -max_len=65536 -rss_limit_mb=2048 \
     -print_final_stats=1 "$corpus/ibt" 2>&1 | tail -n 12)
  (cd "$corpus" && "$fuzz_dir/fuzz/fuzz_session_info" -max_total_time=30 -rss_limit_mb=2048 \
     -print_final_stats=1 "$corpus/info" 2>&1 | tail -n 12)
  echo "ci-extra: fuzzers ran clean"
fi

# The live reader on Windows for real: cross-built, run under wine.
if [ "$(left)" -gt 600 ]; then
  "$root/scripts/wine-test.sh"
else
  echo "ci-extra: skipped the wine run (time)"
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
