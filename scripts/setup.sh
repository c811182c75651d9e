#!/usr/bin/env bash
# Installs the Debian packages that are missing, with apt-get.
#   setup.sh          what building and running the server need
#   setup.sh --tests  that, and what the tests need as well
# Non-interactive and idempotent: a second run installs nothing.
set -euo pipefail

# Compilers, cmake and the libraries the server is built with.
BUILD_PACKAGES=(
  build-essential cmake pkg-config
  libboost1.81-dev
  nlohmann-json3-dev
  libsimdjson-dev
  libsqlite3-dev
  libpcre2-dev
  libssl-dev  # SHA-256 digests of delivered documents
  libmimalloc-dev
)

# The tests, the interoperability and fault tests (Python clients), and the
# fuzz targets (clang and its sanitizer runtimes).
TEST_PACKAGES=(
  libgtest-dev googletest
  python3 python3-websockets
  python3-prometheus-client  # the /metrics test's parser
  clang libclang-rt-14-dev
  systemd  # systemd-analyze: the check of the service unit
  chromium  # the status page rendered headless
  openssl curl  # certificates for the TLS tests, and a client over https
)

packages=("${BUILD_PACKAGES[@]}")
case "${1:-}" in
  "") ;;
  --tests) packages+=("${TEST_PACKAGES[@]}") ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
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
