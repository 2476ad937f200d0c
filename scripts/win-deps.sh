#!/usr/bin/env bash
# Builds the Windows cross-build's libraries (LibreSSL, yaml-cpp, lz4, nats.c
# with TLS, cpp-httplib's header, GoogleTest) with mingw-w64 from the pinned
# archives in ../shared/third_party and Debian's GoogleTest source, into a
# prefix outside the clone (source paths mapped away, so the libraries'
# bytes do not depend on the temporary folder). The prefix is named after a hash of everything
# that goes into it (archives, GoogleTest version, toolchain file, this
# script), so a change makes a new one and an unchanged one is reused.
# Prints the prefix on standard output; progress goes to standard error.
# TORVI_WIN_DEPS_CACHE: where prefixes live (default /var/cache/torvi-win-deps).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
third_party=../shared/third_party
toolchain=cmake/mingw-w64.cmake
gtest_src=/usr/src/googletest
cache=${TORVI_WIN_DEPS_CACHE:-/var/cache/torvi-win-deps}
archives=(libressl-4.3.2 yaml-cpp-0.7.0 lz4-1.9.4 nats.c-3.4.1 cpp-httplib-0.11.4)

for a in "${archives[@]}"; do
  [ -f "$third_party/$a.tar.gz" ] || { echo "win-deps: missing $third_party/$a.tar.gz" >&2; exit 1; }
done
[ -f "$gtest_src/CMakeLists.txt" ] || { echo "win-deps: missing $gtest_src (package googletest)" >&2; exit 1; }

key=$({
  for a in "${archives[@]}"; do sha256sum "$third_party/$a.tar.gz" | cut -d' ' -f1; done
  dpkg-query -W -f='${Version}\n' googletest 2>/dev/null || echo unknown
  x86_64-w64-mingw32-g++-posix -dumpfullversion
  cat "$toolchain" "$0"
} | sha256sum | cut -c1-16)
prefix="$cache/$key"

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  touch "$prefix/.complete"  # in use: kept by the clean-up below
  echo "$prefix"
  exit 0
fi
# Prefixes of earlier inputs that no run has used for a week.
find "$cache" -mindepth 2 -maxdepth 2 -name .complete -mtime +7 -printf '%h\n' 2>/dev/null |
  xargs -r rm -rf

echo "win-deps: building the Windows libraries into $prefix" >&2
rm -rf "$prefix"
work=$(mktemp -d)
trap 'rm -rf "$work"; [ -f "$prefix/.complete" ] || rm -rf "$prefix"' EXIT
for a in "${archives[@]}"; do tar -xzf "$third_party/$a.tar.gz" -C "$work"; done

jobs=$(nproc)
build() {  # name source-dir cmake-args...
  local name=$1 src=$2
  shift 2
  echo "win-deps: $name" >&2
  cmake -S "$src" -B "$work/build-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_POLICY_DEFAULT_CMP0077=NEW -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_C_FLAGS="-ffile-prefix-map=$work=." -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$work=." \
    "$@" >"$work/$name.log" 2>&1 &&
    cmake --build "$work/build-$name" -j "$jobs" >>"$work/$name.log" 2>&1 &&
    cmake --install "$work/build-$name" >>"$work/$name.log" 2>&1 ||
    { tail -n 40 "$work/$name.log" >&2; exit 1; }
}

build lz4 "$work/lz4-1.9.4/build/cmake" -DLZ4_BUILD_CLI=OFF -DLZ4_BUILD_LEGACY_LZ4C=OFF \
  -DBUILD_STATIC_LIBS=ON
build yaml-cpp "$work/yaml-cpp-0.7.0" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
  -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
# LibreSSL: OpenSSL's API (TLS 1.3) for the ClickHouse connections, cpp-httplib
# and nats.c; its certificate store is filled from Windows' at run time.
build libressl "$work/libressl-4.3.2" -DLIBRESSL_APPS=OFF -DLIBRESSL_TESTS=OFF
# FindOpenSSL ignores library paths given as variables on MinGW; LIB_EAY and
# SSL_EAY are what it reads there.
build nats.c "$work/nats.c-3.4.1" -DNATS_BUILD_WITH_TLS=ON -DNATS_BUILD_TLS_USE_OPENSSL_1_1_API=ON \
  -DNATS_BUILD_OPENSSL_STATIC_LIBS=ON -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_INCLUDE_DIR="$prefix/include" \
  -DLIB_EAY="$prefix/lib/libcrypto.a" -DSSL_EAY="$prefix/lib/libssl.a" \
  -DNATS_BUILD_LIB_SHARED=OFF -DNATS_BUILD_STREAMING=OFF -DNATS_BUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF
build googletest "$gtest_src" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
mkdir -p "$prefix/include"
cp "$work/cpp-httplib-0.11.4/httplib.h" "$prefix/include/"
# The licences of what a release links statically (its third-party notices).
mkdir -p "$prefix/licenses"
cp "$work/libressl-4.3.2/COPYING" "$prefix/licenses/LibreSSL.txt"
cp "$work/yaml-cpp-0.7.0/LICENSE" "$prefix/licenses/yaml-cpp.txt"
cp "$work/lz4-1.9.4/lib/LICENSE" "$prefix/licenses/lz4.txt"
cp "$work/nats.c-3.4.1/LICENSE" "$prefix/licenses/nats.c.txt"
cp "$work/cpp-httplib-0.11.4/LICENSE" "$prefix/licenses/cpp-httplib.txt"

touch "$prefix/.complete"
echo "win-deps: done" >&2
echo "$prefix"
