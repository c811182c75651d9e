#!/usr/bin/env bash
# Builds the server, installs it into ./install and starts it there. The
# server keeps settings.json, state.json, its log folder and its data folder
# beside the executable, so ./install is where they live.
#
# Only what building and running need is installed (setup.sh without
# --tests), and the build leaves the tests and benchmarks out, in a folder of
# its own (build-server), so the test build in build/ keeps its settings.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build-server -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build-server --target handheld-server -j"$(nproc)"
mkdir -p install
cp -f build-server/src/handheld-server install/handheld-server
cd install
exec ./handheld-server
