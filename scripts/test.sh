#!/usr/bin/env bash
# Builds everything and runs every test: the normal build and the whole
# suite first, then the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threads' shared parts (logger, orders
# writer queue, wake-up threads, base64 and text import in slices on
# several threads, the worker pool, several exchanges at once, and the
# server under a small load) under ThreadSanitizer, the load run of many
# handhelds at once, and a bounded run of each fuzz target on its kept
# corpus. Any failure ends the script with a
# non-zero status.
#
# HS_FUZZ_SECONDS (default 60) sets the run of each fuzz target; HS_BUILD_DIR
# (default build) the folder of the normal build.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh --tests
jobs=$(nproc)
build=${HS_BUILD_DIR:-build}
step() { echo; echo "=== $* ($(date +%T))"; }

step "normal build and every test"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 900

# The tests start the server executable, which is built instrumented too.
# A finding in the server shows in the failing test's output (the server's
# console is part of it) and ends the server, so the test fails.
step "every test under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHS_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j"$jobs"
UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 1800
# A smaller load run against the instrumented server: 20 handhelds, 5 at a
# time, 40 exchanges.
UBSAN_OPTIONS=print_stacktrace=1 build-asan/bench/bench_load 20 5 40

# Only the tests of the parts threads share, labelled "threads" where they
# are registered (tests/CMakeLists.txt, hs_test's THREADS). Then the
# server itself, with its orders writer and wake-up threads beside the event
# loop, under a small load run. Without address randomisation:
# ThreadSanitizer's fixed memory layout fails on kernels with wide mmap
# randomisation.
# The build a site makes for its service (scripts/build_server.sh, which
# ./scripts/start.sh and packaging/install.sh use), with GoogleTest ruled out
# as on a machine with the run-time packages only, then installed by
# packaging/install.sh from where that build leaves it.
step "the service build without the test packages, and its install"
HS_SERVICE_CMAKE_ARGS=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON ./scripts/build_server.sh
stage=$(mktemp -d)
packaging/install.sh --root "$stage" --no-system --ip 127.0.0.1 >/dev/null
cmp build-server/src/handheld-server "$stage/opt/handheld-server/handheld-server"
rm -rf "$stage"

step "threads' shared parts under ThreadSanitizer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHS_SANITIZE=thread >/dev/null
cmake --build build-tsan -j"$jobs" --target hs_threads_tests bench_load hs_gen
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
setarch "$(uname -m)" -R ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 900 -L threads
setarch "$(uname -m)" -R build-tsan/bench/bench_load 20 5 40
# Large databases: messages parsed, copies written, synchronisations and
# upload parts built on the pool, three exchanges at once.
setarch "$(uname -m)" -R build-tsan/bench/bench_load --goods 50000 3 3 3
unset TSAN_OPTIONS

step "many handhelds at once (bench_load)"
"$build"/bench/bench_load

step "fuzz targets, ${HS_FUZZ_SECONDS:-60} s each"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHS_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target hs_fuzz
fuzz/run.sh build-fuzz "${HS_FUZZ_SECONDS:-60}"

step "all passed"
