#!/usr/bin/env bash
# Builds the fuzz targets, replays every input kept in fuzz/regressions through each (a finding,
# once fixed, stays a test), then fuzzes each for SECONDS (default 25) from the fixture seeds and
# those inputs. Fails on any crash, leak, time-out or undefined behaviour, saying which target and
# showing its log; the input that caused it is left in build/fuzz/findings. Keep a finding by
# copying it into fuzz/regressions once it is fixed.
# Usage: fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-25}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
out=$root/build/fuzz
mkdir -p "$out/findings"
# The targets' scratch files go here, so that runs side by side never remove each other's; the
# tool target moves into a folder of its own there, so every path it is given is absolute.
work=$(mktemp -d)
export TMPDIR=$work
trap 'rm -rf "$work"' EXIT
options=(-max_len=400000 -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3)
failed=()
for target in reader_fuzz tool_fuzz; do
  fuzzer=$out/fuzz/$target log=$out/$target.log
  regressions=("$root"/fuzz/regressions/*.d88)
  if ! "$fuzzer" "${options[@]}" -artifact_prefix="$out/findings/$target-" "${regressions[@]}" >"$log" 2>&1; then
    echo "$target: a kept input fails again (fuzz/regressions):"; tail -n 40 "$log"; failed+=("$target"); continue
  fi
  echo "$target: ${#regressions[@]} kept inputs replayed"
  corpus=$work/corpus-$target  # libFuzzer writes to the first folder: keep seeds and kept inputs out of it
  mkdir "$corpus"
  if ! "$fuzzer" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$out/findings/$target-" "$corpus" "$out/fuzz/seeds" "$root/fuzz/regressions" >"$log" 2>&1; then
    echo "$target: failed; the input is in $out/findings:"; tail -n 40 "$log"; failed+=("$target"); continue
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$log" | sed "s/^/$target: /" || true
done
if [ ${#failed[@]} -gt 0 ]; then echo "fuzzing failed: ${failed[*]}"; exit 1; fi
