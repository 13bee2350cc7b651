#!/usr/bin/env bash
# The Debian package as a packager and a user meet it, one check per mode:
#   package_test.sh build BUILD_DIR                 builds it into BUILD_DIR/package-test, unpacked
#   package_test.sh install BUILD_DIR MKD88 N88CUT  the installed binary cuts the demo disk as the
#                                                   build's own does; the documents are there
#   package_test.sh manual BUILD_DIR                man finds both manual pages, the Japanese by -L ja,
#                                                   and shows them whole without a warning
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
# (The output is taken whole first: grep -q stops at its match, so under pipefail a writer still
# writing ends in SIGPIPE and the pipe reads as no match.)
gccOnly() { grep -q 'Free Software Foundation' <<<"$("$1" --version)" || skip "the packages are built with GCC, not $1"; }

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
  # The READMEs a user installed run the installed command, not one from a build folder.
  for readme in README.md README.ja.md; do
    first=$(zcat "$root/usr/share/doc/n88cut/$readme.gz" | grep -m1 -E '^[^ ]*n88cut [^ ]*\.d88$' || true)
    case $first in n88cut\ *) ;; *) echo "$readme: the first command is '$first'"; exit 1 ;; esac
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
  # Each page as man shows it on an 80-column terminal in a locale: not one groff warning, no line
  # wider than the terminal, and the words a reader must find. Usage: shows LANG TEXT MAN-ARGS...
  shows() {
    local lang=$1 text=$2 warnings width
    shift 2
    warnings=$(env LANG="$lang" LC_ALL= LC_MESSAGES= MANWIDTH=80 MANPATH="$man" man --warnings=w "$@" \
               2>&1 >"$dir/shown") || true
    if [ -n "$warnings" ]; then echo "man $* (LANG=$lang): $warnings"; exit 1; fi
    width=$(LC_ALL=C.UTF-8 wc -L <"$dir/shown")
    if [ "$width" -gt 80 ]; then echo "man $* (LANG=$lang): a line of $width columns"; exit 1; fi
    grep -q -F -- "$text" "$dir/shown" || { echo "man $* (LANG=$lang) lacks: $text"; cat "$dir/shown"; exit 1; }
  }
  shows C.UTF-8 'ファイルをオープンできません.' -l "$man/man1/n88cut.1.gz"
  # The C locale shows ASCII only: each message by its meaning, none lost.
  for meaning in 'Cannot open the file.' 'does not seem to be 2HD' 'N88-BASIC system disk.)' \
                 'Cannot read the data of NAME.' 'Cannot write NAME.'; do
    shows C "$meaning" -l "$man/man1/n88cut.1.gz"
  done
  shows C.UTF-8 'ディスクイメージ' -L ja n88cut
  shows C.UTF-8 'ディスクイメージ' -l "$man/ja/man1/n88cut.1.gz"
  # A line break in the source is no space between Japanese sentences or after a comma.
  if grep -n -F -e '、 ' -e '。 ' "$dir/shown"; then echo "a stray space after 、 or 。"; exit 1; fi
  shows C 'needs a UTF-8 locale' -L ja n88cut
  echo "man n88cut and man -L ja n88cut find their pages and show them whole, in 80 columns"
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
  if ! grep -q 'IBT' <<<"$(readelf -n "$start")"; then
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
