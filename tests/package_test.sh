#!/usr/bin/env bash
# The Debian package as a packager and a user meet it, one check per mode:
#   package_test.sh build BUILD_DIR                 builds it into BUILD_DIR/package-test, unpacked
#   package_test.sh install BUILD_DIR MKD88 N88CUT  the installed binary cuts the demo disk as the
#                                                   build's own does; the documents are there
#   package_test.sh manual BUILD_DIR                man finds both manual pages, the Japanese by -L ja
#   package_test.sh lintian BUILD_DIR - CXX         lintian --pedantic -I has not one thing to say
#   package_test.sh hardening BUILD_DIR N88CUT CXX  hardening-check finds every protection
# A check whose program is missing exits with 77, which CTest shows as skipped.
set -euo pipefail
mode=$1 build=$2
dir=$build/package-test
skip() { echo "skipped: $*"; exit 77; }
need() { command -v "$1" >/dev/null || skip "$1 is not installed (apt-get install $2)"; }
# The packages we ship are built with GCC. Clang proves each of n88cut's fortified calls within
# bounds when it compiles them and so calls no checking function, which lintian and
# hardening-check take for no fortification at all.
gccOnly() { "$1" --version | grep -q 'Free Software Foundation' || skip "the packages are built with GCC, not $1"; }

if [ "$mode" = build ]; then
  need dpkg-deb dpkg
  rm -rf "$dir" && mkdir -p "$dir"
  if ! (cd "$build" && cpack -G DEB -B "$dir/pkg" >"$dir/cpack.log" 2>&1); then cat "$dir/cpack.log"; exit 1; fi
  deb=$(ls "$dir"/pkg/n88cut_*.deb)
  test "$(dpkg-deb -f "$deb" Package)" = n88cut
  dpkg-deb -x "$deb" "$dir/root"
  echo "built $(basename "$deb")"
  exit 0
fi
deb=$(ls "$dir"/pkg/n88cut_*.deb 2>/dev/null) || skip "no package was built (the package_build test)"
root=$dir/root

case $mode in
install)
  mkd88=$3 n88cut=$4
  for f in share/man/man1/n88cut.1.gz share/man/ja/man1/n88cut.1.gz share/doc/n88cut/README.md.gz \
           share/doc/n88cut/README.ja.md.gz share/doc/n88cut/copyright share/doc/n88cut/changelog.gz; do
    test -f "$root/usr/$f" || { echo "missing: /usr/$f"; exit 1; }
  done
  # The page goes in once the web preset has built it; CI builds it first and wants it there.
  if [ -n "${N88CUT_REQUIRE_PAGE:-}" ] && [ ! -f "$root/usr/share/n88cut/n88cut.html" ]; then
    echo "missing: /usr/share/n88cut/n88cut.html"; exit 1
  fi
  # The product uses the C library alone: no C++ runtime comes with it.
  needed=$(readelf -d "$root/usr/bin/n88cut" | awk '/NEEDED/ { print $NF }')
  test "$needed" = "[libc.so.6]" || { echo "links more than the C library: $needed"; exit 1; }
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  "$mkd88" demo "$scratch/demo.d88"
  mkdir "$scratch/installed" "$scratch/built"
  (cd "$scratch/installed" && "$root/usr/bin/n88cut" ../demo.d88 >/dev/null)
  (cd "$scratch/built" && "$n88cut" ../demo.d88 >/dev/null)
  for f in DRIVER MUS00 MUS01 MUS02; do cmp "$scratch/installed/$f" "$scratch/built/$f"; done
  echo "$(basename "$deb"): installed binary cut the demo disk"
  ;;
manual)
  need man man-db
  man=$root/usr/share/man
  test "$(MANPATH=$man man -w n88cut)" = "$man/man1/n88cut.1.gz"
  test "$(MANPATH=$man man -L ja -w n88cut)" = "$man/ja/man1/n88cut.1.gz"
  MANPATH=$man LANG=ja_JP.UTF-8 man -P cat n88cut 2>/dev/null | grep -q 'ディスクイメージ'
  echo "man n88cut and man -L ja n88cut find their pages"
  ;;
lintian)
  need lintian lintian
  gccOnly "$4"
  # As root lintian says so on standard error; its findings go to standard output.
  findings=$(lintian --pedantic -I --fail-on none "$deb" 2>/dev/null)
  if [ -n "$findings" ]; then echo "$findings"; exit 1; fi
  echo "lintian --pedantic -I: nothing to say"
  ;;
hardening)
  need hardening-check devscripts
  n88cut=$3 compiler=$4
  gccOnly "$compiler"
  options=()
  # Control-flow protection marks a binary only when every object linked into it is marked, the
  # C library's start files too; Debian 12's are not, so no program linked here can carry it.
  start=$("$compiler" -print-file-name=Scrt1.o)
  if ! readelf -n "$start" | grep -q 'IBT'; then
    options+=(--nocfprotection)
    echo "control-flow protection: not required; $start is built without it"
  fi
  hardening-check "${options[@]}" "$root/usr/bin/n88cut"
  # hardening-check can only say "unknown" of stack-clash probes where no frame is larger than a
  # page, as none of n88cut's is: its compilation units say they were built for it.
  flags=$(readelf --debug-dump=info "$n88cut" 2>/dev/null | grep DW_AT_producer | grep 'GNU C++' || true)
  for flag in -fstack-protector-strong -fstack-clash-protection; do
    if [ -z "$flags" ] || grep -v -q -e "$flag" <<<"$flags"; then echo "a unit built without $flag"; exit 1; fi
  done
  echo "every unit built with -fstack-protector-strong and -fstack-clash-protection"
  ;;
*)
  echo "unknown mode $mode"; exit 2 ;;
esac
