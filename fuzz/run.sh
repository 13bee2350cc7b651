#!/usr/bin/env bash
# Builds the fuzz targets and runs each for SECONDS (default 25) from the fixture seeds and any
# inputs kept in fuzz/regressions. Fails on any crash, leak, time-out or undefined behaviour; the input
# that caused it is left in build/fuzz/findings.
# Usage: fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-25}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
out=$PWD/build/fuzz
mkdir -p "$out/findings"
# The targets' scratch files go here, so that runs side by side never remove each other's.
export TMPDIR=$(mktemp -d)
trap 'rm -rf "$TMPDIR"' EXIT
status=0
for target in reader_fuzz tool_fuzz; do
  corpus=$(mktemp -d)  # libFuzzer writes to the first folder: keep seeds and kept inputs out of it
  inputs=("$corpus" "$out/fuzz/seeds")
  [ -d fuzz/regressions ] && inputs+=(fuzz/regressions)
  # Inputs may grow past the reader's 256 KiB block, so the block logic is fuzzed too.
  "$out/fuzz/$target" -max_total_time="$seconds" -max_len=400000 -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$out/findings/$target-" \
    "${inputs[@]}" >"$out/$target.log" 2>&1 || status=1
  grep -E '^stat::number_of_executed_units|^Done' "$out/$target.log" | sed "s/^/$target: /"
  [ $status = 0 ] || tail -n 40 "$out/$target.log"
  rm -rf "$corpus"
done
exit $status
