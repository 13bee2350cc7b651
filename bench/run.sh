#!/usr/bin/env bash
# Measures n88cut against baselines taken in the same run:
#   extraction of a realistic 1 MiB system disk: system calls (into an empty folder, and again
#   over the four files) and wall time against /bin/true; the same run replacing the four files,
#   with its syncs, against that run without them (eatmydata makes each sync a no-op);
#   a walk through 128 MiB of empty records and 256 MiB of 272-byte records: time against cat;
#   a crafted 2 GiB sparse disk whose tracks sit behind a chain of 32,768 long records: bytes read
#   against the file's length, and time against cat (every area's read walks the whole chain, each
#   record's header read afresh: one system call per record);
#   peak resident memory on each input against /bin/true;
#   --list over 1,000 copies of the demo disk (page cache warm): time against head -c 688 of the
#   same files, the header that is the least any lister reads, and peak memory against one file;
#   the page (where it is built), in chromium, firefox and webkit: a cut against reading the file's
#   bytes in the same page, its size, its WebAssembly memory and the browser's after the 2 GiB
#   disk, and that disk's time in each engine against chromium's.
# Usage: bench/run.sh   (builds the default preset first; inputs go to build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

need=()
command -v strace >/dev/null || need+=(strace)
command -v hyperfine >/dev/null || need+=(hyperfine)
[ -x /usr/bin/time ] || need+=(time)
command -v eatmydata >/dev/null || need+=(eatmydata)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  else
    echo "bench: needs ${need[*]} (apt-get install ${need[*]})" >&2; exit 1
  fi
fi

cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
tool=$PWD/build/default/n88cut
mk=$PWD/build/default/tests/mkd88
dir=$PWD/build/bench
rm -rf "$dir" && mkdir -p "$dir/work"
"$mk" demo "$dir/system.d88"
"$mk" walk "$dir/empty.d88" $((128 << 20)) 0
"$mk" walk "$dir/data.d88" $((256 << 20)) 256
"$mk" chain "$dir/chain.d88"
cd "$dir/work"

calls() {  # system calls of one run, children included: the "calls" column of strace's total
  strace -f -c -o "$dir/strace.txt" "$@" >/dev/null 2>&1 || true
  awk '$NF == "total" { print $4 }' "$dir/strace.txt"
}
median_ms() {  # median wall time of a command, in milliseconds
  hyperfine -N -i --warmup 3 --runs "${RUNS:-30}" --export-json "$dir/h.json" "$1" >/dev/null 2>&1
  python3 -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["results"][0]["median"] * 1000))' "$dir/h.json"
}
peak_kib() { { /usr/bin/time -f %M "$@" 2>&1 >/dev/null || true; } | tail -n 1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

base_calls=$(calls /bin/true)
tool_calls=$(calls "$tool" ../system.d88)
again_calls=$(calls "$tool" ../system.d88)  # the four files are there now: each is replaced
base_ms=$(median_ms /bin/true)
tool_ms=$(median_ms "$tool ../system.d88")
base_kib=$(peak_kib /bin/true)

printf '%-44s %12s %12s %8s %s\n' measure n88cut baseline ratio bar
printf '%-44s %12s %12s %8s %s\n' "extraction: system calls (vs /bin/true)" "$tool_calls" "$base_calls" \
  "$(ratio "$tool_calls" "$base_calls")" "+$((tool_calls - base_calls)) (at most +60)"
printf '%-44s %12s %12s %8s\n' "again, replacing the four: system calls" "$again_calls" "$base_calls" \
  "$(ratio "$again_calls" "$base_calls")"
printf '%-44s %12s %12s %8s\n' "extraction: wall ms (vs /bin/true)" "$tool_ms" "$base_ms" "$(ratio "$tool_ms" "$base_ms")"
# Every run below replaces the four files of the one before, here on the build folder's filesystem.
unsynced_ms=$(median_ms "eatmydata $tool ../system.d88")
synced_ms=$(median_ms "$tool ../system.d88")
printf '%-44s %12s %12s %8s\n' "replacing, synced: wall ms (vs no syncs)" "$synced_ms" "$unsynced_ms" \
  "$(ratio "$synced_ms" "$unsynced_ms")"
walk() {  # input, label, bar
  cat "../$1.d88" >/dev/null  # into the page cache for both
  local cat_ms walk_ms
  cat_ms=$(median_ms "cat ../$1.d88")
  walk_ms=$(median_ms "$tool ../$1.d88")
  printf '%-44s %12s %12s %8s %s\n' "$2" "$walk_ms" "$cat_ms" "$(ratio "$walk_ms" "$cat_ms")" "$3"
}
walk empty "walk 128 MiB, empty records: wall ms (vs cat)" "at most 5x"
walk data "walk 256 MiB, 256-byte data: wall ms (vs cat)" "at most 1.5x"
# Bytes the tool reads: the shell's rchar once its child has been waited for, less the shell's own.
rchar() { sh -c '"$@" >/dev/null 2>&1; grep rchar /proc/$$/io' sh "$@" | awk '{ print $2 }'; }
chain_bytes=$(stat -c %s ../chain.d88)
chain_read=$(( $(rchar "$tool" ../chain.d88) - $(rchar true) ))
printf '%-44s %12s %12s %8s %s\n' "chain 2 GiB: bytes read (vs file length)" "$chain_read" "$chain_bytes" \
  "$(ratio "$chain_read" "$chain_bytes")" "at most 1x"
RUNS=${CHAIN_RUNS:-10} walk chain "chain 2 GiB: wall ms (vs cat)" "at most 2x"
for input in system empty data chain; do
  kib=$(peak_kib "$tool" "../$input.d88")
  printf '%-44s %12s %12s %8s %s\n' "peak memory KiB, $input.d88 (vs /bin/true)" "$kib" "$base_kib" \
    "$(ratio "$kib" "$base_kib")" "+$((kib - base_kib)) KiB (at most +1024)"
done

# Listing many files: one process for all, as a shell glob gives them, against head reading each
# file's header in one process too. tmpfs where there is one, so the copies cost no disk.
many=$(mktemp -d "$([ -d /dev/shm ] && echo /dev/shm || echo "$dir")/n88cut-many.XXXXXX")
trap 'rm -rf "$many"' EXIT
for i in $(seq -w 0 999); do cp ../system.d88 "$many/disk$i.d88"; done
cat "$many"/*.d88 >/dev/null
list_ms=$(median_ms "$tool --list $(echo "$many"/*.d88)")
head_ms=$(median_ms "head -c 688 $(echo "$many"/*.d88)")
printf '%-44s %12s %12s %8s %s\n' "--list 1,000 files: wall ms (vs head -c 688)" "$list_ms" "$head_ms" \
  "$(ratio "$list_ms" "$head_ms")" "at most 3x"
one_kib=$(peak_kib "$tool" --list "$many/disk000.d88")
all_kib=$(peak_kib "$tool" --list "$many"/*.d88)
printf '%-44s %12s %12s %8s %s\n' "--list 1,000 files: peak KiB (vs one file)" "$all_kib" "$one_kib" \
  "$(ratio "$all_kib" "$one_kib")" "flat: +$((all_kib - one_kib)) KiB"
rm -rf "$many"

# The page, where it has been built (cmake --workflow --preset web): its browser test run in each
# engine this machine has, one after the other, on the demo disk and the 2 GiB chain alone; each
# prints the page's figures, and the chain's time in each engine is set against chromium's.
page=$root/build/web/n88cut.html
if [ -f "$page" ]; then
  for engine in chromium firefox webkit; do
    N88CUT_PAGE_CASES='good disk|large sparse' "$root/web/test/run.sh" "$engine" "$page" "$tool" "$mk" \
      "$dir/page-$engine" | grep -E '^(page size|cut of|[a-z]+ (file://|http): 2 GiB|web_page)' || true
  done | tee "$dir/page.txt"
  # "ENGINE ORIGIN: 2 GiB chain in the page: N ms; ..." -> each engine's time against chromium's
  awk '/: 2 GiB chain in the page: / { ms[$1 " " $2] = $9 }
       END { for (k in ms) { split(k, p, " "); base = ms["chromium " p[2]];
             if (base) printf "2 GiB chain, %-18s %8d ms, %.2fx chromium'"'"'s (goal <= 3)\n", k, ms[k], ms[k] / base } }' \
    "$dir/page.txt" | sort
else
  echo "page: not measured (needs build/web/n88cut.html: cmake --workflow --preset web)"
fi

# The page's accessibility in chromium: Lighthouse and axe-core (pinned in bench/a11y), in both
# languages, before a cut and after cuts of the demo disk and a file of three disks, light and dark.
if [ -f "$page" ] && command -v chromium >/dev/null; then
  npm ci --prefix "$root/bench/a11y" --no-audit --no-fund --loglevel=error >/dev/null
  "$mk" seeds "$dir/a11y-seeds" >/dev/null
  node "$root/bench/a11y/a11y.mjs" "$page" "$dir/system.d88" "$dir/a11y-seeds/system-second.d88" |
    grep -E '^(lighthouse|axe) ' || echo "a11y: failed"
fi
