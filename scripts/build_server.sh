#!/usr/bin/env bash
# Builds the server alone, as a site runs it: only what building and
# running need is installed (setup.sh without --tests), and the build leaves
# the tests and benchmarks out, in a folder of its own, build-server, so the
# test build in build/ keeps its settings. The executable is
# build-server/src/handheld-server; ./scripts/start.sh and
# packaging/install.sh take it from there.
#
# HS_SERVICE_CMAKE_ARGS adds arguments to the configuration (the tests use
# it to make sure GoogleTest is not looked for).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
# shellcheck disable=SC2086
cmake -S . -B build-server -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF ${HS_SERVICE_CMAKE_ARGS:-} >/dev/null
cmake --build build-server --target handheld-server -j"$(nproc)"
