#!/usr/bin/env bash
# Installs everything the build, the tests and their servers need on a fresh
# Debian 12 machine. Idempotent: does nothing when all packages are present.
# Package lists live in scripts/deps/*.txt, one Debian package per line.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

mapfile -t wanted < <(cat "$here"/deps/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Extra steps of modules (npm packages and the like): scripts/deps/*.sh.
for extra in "$here"/deps/*.sh; do
  [ -e "$extra" ] || continue
  bash "$extra"
done
