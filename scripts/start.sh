#!/usr/bin/env bash
# Builds the server (scripts/build_server.sh: the run-time packages only, the
# server alone in build-server/), installs it into ./install and starts it
# there. The server keeps settings.json, state.json, its log folder and its
# data folder beside the executable, so ./install is where they live.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build_server.sh
mkdir -p install
cp -f build-server/src/handheld-server install/handheld-server
cd install
exec ./handheld-server
