#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Non-interactive and idempotent: a second run installs nothing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libboost1.81-dev
  nlohmann-json3-dev
  libsimdjson-dev
  libsqlite3-dev sqlite3
  libpcre2-dev
  libgtest-dev googletest
  libbenchmark-dev
  libmimalloc-dev
  python3 python3-websockets
  systemd  # systemd-analyze: the check of the service unit
  clang libclang-rt-14-dev  # the fuzz targets: clang and its sanitizer runtimes
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
