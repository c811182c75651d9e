#!/usr/bin/env bash
# Builds the server, installs it into ./install and starts it there. The
# server keeps settings.json, state.json, its log folder and its data folder
# beside the executable, so ./install is where they live.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target handheld-server -j"$(nproc)"
mkdir -p install
cp -f build/src/handheld-server install/handheld-server
cd install
exec ./handheld-server
