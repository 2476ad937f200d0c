#!/usr/bin/env bash
# Configures, builds and runs the whole test suite with ctest.
# Usage: scripts/test.sh [--sanitize address|thread] [--build-dir DIR] [-- ctest args]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sanitize=""
build_dir=""
ctest_args=()
while (($#)); do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "test.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$build_dir" ] || build_dir="$root/build${sanitize:+-$sanitize}"

"$root/scripts/install-deps.sh"

build_type=Release
werror=ON
if [ -n "$sanitize" ]; then
  # Warnings are held to -Werror by the plain build; sanitizer builds add
  # diagnostics of their own (GCC's -Wtsan) that say nothing about the code.
  build_type=RelWithDebInfo
  werror=OFF
fi
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
  -DTORVI_WERROR="$werror" -DTORVI_SANITIZE="$sanitize" -DTORVI_BUILD_BENCH="$([ -n "$sanitize" ] && echo OFF || echo ON)"
cmake --build "$build_dir" -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp}
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)" --timeout 300 "${ctest_args[@]}"
