#!/usr/bin/env bash
# Builds the Windows release: dist/torvi-client-<version>-windows-x64.zip
# with torvi-client.exe (static, TLS by LibreSSL: only system DLLs),
# ibt-dump.exe, DuckDB's duckdb.dll for the local store, a commented
# config.yaml, README.txt and the third-party notices. Cross-built with mingw-w64 against the cached libraries of
# scripts/win-deps.sh. The same commit gives the same bytes (source paths
# mapped away, no time stamps in the executables; the zip's entries carry
# the commit's time), and the zip's SHA-256 is printed last.
# Usage: scripts/package-windows.sh [--out DIR] [--build-dir DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out="$root/dist"
build="$root/build-package"
while (($#)); do
  case "$1" in
    --out) out="$2"; shift 2 ;;
    --build-dir) build="$2"; shift 2 ;;
    *) echo "package-windows: unknown argument $1" >&2; exit 2 ;;
  esac
done

deps=$(scripts/win-deps.sh)
version=$(sed -n 's/^project(torvi_client VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package-windows: no version in CMakeLists.txt" >&2; exit 1; }
name="torvi-client-$version-windows-x64"

# The configuration of scripts/wine-test.sh, so that it can share the build.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTORVI_WERROR=ON -DTORVI_WIN_DEPS="$deps" >/dev/null
cmake --build "$build" -j "$(nproc)" --target torvi-client ibt-dump
# strip writes the time into the PE header unless told a fixed one (the
# linker writes none: 0).
SOURCE_DATE_EPOCH=0 x86_64-w64-mingw32-strip -o "$build/torvi-client.stripped.exe" "$build/torvi-client.exe"
SOURCE_DATE_EPOCH=0 x86_64-w64-mingw32-strip -o "$build/ibt-dump.stripped.exe" \
  "$build/tools/ibt-dump/ibt-dump.exe"

# Only the system's DLLs: a racer unzips and runs it.
for exe in "$build/torvi-client.stripped.exe" "$build/ibt-dump.stripped.exe"; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  for dll in $dlls; do
    case "$dll" in
      advapi32.dll | bcrypt.dll | crypt32.dll | kernel32.dll | msvcrt.dll | ntdll.dll | ole32.dll | \
        shell32.dll | user32.dll | ws2_32.dll | api-ms-win-*) ;;
      *) echo "package-windows: $(basename "$exe") needs $dll, which Windows does not have" >&2; exit 1 ;;
    esac
  done
done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
dir="$stage/$name"
mkdir -p "$dir"
cp "$build/torvi-client.stripped.exe" "$dir/torvi-client.exe"
cp "$build/ibt-dump.stripped.exe" "$dir/ibt-dump.exe"
cp packaging/windows/README.txt packaging/windows/config.yaml "$dir/"
# DuckDB's library for the local store, from its pinned npm package (the
# script checks the package's SHA-256, so the zip stays reproducible).
TORVI_DUCKDB_PLATFORM=win32-x64 bash scripts/deps/duckdb.sh
duckdb="$root/.deps/duckdb/win32-x64"
cp "$duckdb/duckdb.dll" "$dir/duckdb.dll"

notice() {  # title file
  printf '\n%s\n%s\n\n' "$1" "$(printf '%*s' "${#1}" '' | tr ' ' '=')"
  cat "$2"
}
{
  cat <<NOTICES
torvi-client $version for Windows includes the following libraries, linked
statically into torvi-client.exe and ibt-dump.exe. Their licences follow.

- LibreSSL 4.3.2 (TLS): OpenSSL and SSLeay licences, ISC for new code.
  This product includes software developed by the OpenSSL Project for use
  in the OpenSSL Toolkit (http://www.openssl.org/).
  This product includes cryptographic software written by Eric Young
  (eay@cryptsoft.com).
- nats.c 3.4.1 (NATS client): Apache License 2.0.
- yaml-cpp 0.7.0: MIT.
- LZ4 1.9.4 (library): BSD 2-Clause.
- cpp-httplib 0.11.4: MIT.
- {fmt} $(dpkg-query -W -f='${Version}' libfmt-dev 2>/dev/null | sed 's/[+~-].*//'): MIT.
- The mingw-w64 runtime (including winpthreads) and GCC's runtime libraries
  (libgcc, libstdc++; GPL with the GCC Runtime Library Exception).

duckdb.dll, beside torvi-client.exe, is DuckDB 1.5.6 (the local store), from
the npm package @duckdb/node-bindings-win32-x64 1.5.6-r.1: MIT.
NOTICES
  notice "LibreSSL" "$deps/licenses/LibreSSL.txt"
  notice "nats.c" "$deps/licenses/nats.c.txt"
  notice "yaml-cpp" "$deps/licenses/yaml-cpp.txt"
  notice "LZ4" "$deps/licenses/lz4.txt"
  notice "cpp-httplib" "$deps/licenses/cpp-httplib.txt"
  notice "{fmt}" /usr/share/doc/libfmt-dev/copyright
  notice "mingw-w64 runtime" /usr/share/doc/mingw-w64-common/copyright
  notice "GCC runtime libraries" /usr/share/doc/gcc-mingw-w64-base/copyright
  notice "DuckDB" "$duckdb/LICENSE"
} >"$dir/THIRD-PARTY-NOTICES.txt"

# Windows text files: CR LF line ends.
for f in README.txt config.yaml THIRD-PARTY-NOTICES.txt; do
  sed -i 's/\r*$/\r/' "$dir/$f"
done

# A zip whose bytes depend on its contents only: entries sorted, the
# commit's time on each, fixed permissions.
epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 315532800)
mkdir -p "$out"
zip="$out/$name.zip"
python3 - "$stage" "$name" "$zip" "$epoch" <<'PY'
import os, sys, time, zipfile
stage, name, target, epoch = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
stamp = time.gmtime(max(epoch, 315532800))[:6]
files = []
for base, _, names in os.walk(os.path.join(stage, name)):
    files += [os.path.join(base, n) for n in names]
with zipfile.ZipFile(target + ".tmp", "w") as z:
    for path in sorted(files):
        info = zipfile.ZipInfo(os.path.relpath(path, stage).replace(os.sep, "/"), stamp)
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = 0o644 << 16
        with open(path, "rb") as f:
            z.writestr(info, f.read(), compresslevel=9)
os.replace(target + ".tmp", target)
PY
echo "package-windows: $zip ($(stat -c %s "$zip") bytes)"
unzip -l "$zip" 2>/dev/null | sed -n '4,$p' | sed '$d' | sed '$d' || true
echo "package-windows: torvi-client.exe sha256 $(sha256sum "$dir/torvi-client.exe" | cut -d' ' -f1)"
echo "package-windows: sha256 $(sha256sum "$zip" | cut -d' ' -f1)  $(basename "$zip")"
