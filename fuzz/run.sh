#!/usr/bin/env bash
# Runs every fuzz target for a bounded time on its kept corpus in
# fuzz/corpus/<target>/ (read only: new inputs go to a scratch folder).
# Fails on the first crash, hang, memory error or broken property; the
# input that did it is left in <build>/fuzz-artifacts/.
#
#   fuzz/run.sh [build folder=build-fuzz] [seconds per target=60]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-fuzz}")
seconds=${2:-60}
corpus=$(realpath fuzz/corpus)
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
for dir in "$corpus"/*/; do
  target=$(basename "$dir")
  exe="$build/fuzz/fuzz_$target"
  mkdir -p "$work/$target"
  echo "fuzz_$target: ${seconds} s on $(ls "$dir" | wc -l) kept inputs"
  # -timeout: one input running 10 s is a hang. The outer timeout bounds
  # the run even if the fuzzer itself stops answering.
  if ! timeout --kill-after=10 $((seconds + 60)) "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
      "$work/$target" "$dir" > "$work/$target.log" 2>&1; then
    echo "fuzz_$target FAILED:"
    grep -v '^#[0-9]' "$work/$target.log" | tail -60
    status=1
    continue
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$work/$target.log" | tr '\n' ' '
  echo
done
exit $status
