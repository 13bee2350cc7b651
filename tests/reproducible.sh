#!/usr/bin/env bash
# Builds the page (where emscripten is there), the Debian package, the Windows .exe and its ZIP,
# which carry the page, twice from the committed HEAD, in two folders of different names and
# depths, and compares them byte for byte.
# Usage: tests/reproducible.sh   (needs git, and what the deb and mingw presets need)
set -euo pipefail
repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for dir in "$scratch/one" "$scratch/second/build-here"; do
  git clone -q "$repo" "$dir"
  if ! (cd "$dir" && { [ ! -x /usr/bin/em++ ] || cmake --workflow --preset web; } &&
        cmake --workflow --preset deb && cmake --workflow --preset mingw) >"$dir.log" 2>&1; then
    tail -n 40 "$dir.log"; exit 1
  fi
done
status=0
for f in web/n88cut.html default/n88cut_*.deb mingw/n88cut.exe mingw/n88cut-*-win64.zip; do
  [ -e "$scratch"/one/build/$f ] || continue  # the page, where emscripten is there
  a=$(ls "$scratch"/one/build/$f) b=$(ls "$scratch"/second/build-here/build/$f)
  if cmp -s "$a" "$b"; then
    echo "reproducible: $(basename "$a") ($(sha256sum <"$a" | cut -c1-16))"
  else
    echo "NOT reproducible: $(basename "$a") (diffoscope '$a' '$b' tells why)"; status=1
  fi
done
exit $status
