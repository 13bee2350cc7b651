#!/usr/bin/env bash
# Builds the Debian package, the Windows .exe and its ZIP twice from the committed HEAD, in two
# folders of different names and depths, and compares them byte for byte.
# Usage: tests/reproducible.sh   (needs git, and what the deb and mingw presets need)
set -euo pipefail
repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for dir in "$scratch/one" "$scratch/second/build-here"; do
  git clone -q "$repo" "$dir"
  if ! (cd "$dir" && cmake --workflow --preset deb && cmake --workflow --preset mingw) >"$dir.log" 2>&1; then
    tail -n 40 "$dir.log"; exit 1
  fi
done
status=0
for f in default/n88cut_*.deb mingw/n88cut.exe mingw/n88cut-*-win64.zip; do
  a=$(ls "$scratch"/one/build/$f) b=$(ls "$scratch"/second/build-here/build/$f)
  if cmp -s "$a" "$b"; then
    echo "reproducible: $(basename "$a") ($(sha256sum <"$a" | cut -c1-16))"
  else
    echo "NOT reproducible: $(basename "$a") (diffoscope '$a' '$b' tells why)"; status=1
  fi
done
exit $status
