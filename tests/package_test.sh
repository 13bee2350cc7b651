#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian (no error, no warning), unpacks it into a
# scratch root and cuts the demo disk with the installed binary; its files must equal those of
# the build's own binary.
# Usage: package_test.sh BUILD_DIR MKD88 N88CUT
set -euo pipefail
build=$1 mkd88=$2 n88cut=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$build" && cpack -G DEB -B "$scratch/pkg" >/dev/null)
deb=$(ls "$scratch"/pkg/n88cut_*.deb)
test "$(dpkg-deb -f "$deb" Package)" = n88cut
if command -v lintian >/dev/null; then
  # As root lintian says so on standard error; its findings go to standard output.
  findings=$(lintian --fail-on none "$deb" 2>/dev/null | grep -E '^[EW]: ' || true)
  if [ -n "$findings" ]; then echo "$findings"; exit 1; fi
  echo "lintian: no error, no warning"
else
  echo "lintian is not installed: the package was not checked with it"
fi
dpkg -x "$deb" "$scratch/root"
test -f "$scratch/root/usr/share/man/man1/n88cut.1.gz"
# Japanese readers: man -L ja, or a Japanese LANG, finds their page.
if command -v man >/dev/null; then
  test "$(MANPATH="$scratch/root/usr/share/man" man -L ja -w n88cut)" = \
       "$scratch/root/usr/share/man/ja/man1/n88cut.1.gz"
  MANPATH="$scratch/root/usr/share/man" LANG=ja_JP.UTF-8 man -P cat n88cut 2>/dev/null | grep -q 'ディスクイメージ'
else
  test -f "$scratch/root/usr/share/man/ja/man1/n88cut.1.gz"
  echo "man is not installed: the Japanese manual page was not looked up with it"
fi
"$mkd88" demo "$scratch/demo.d88"
mkdir "$scratch/installed" "$scratch/built"
(cd "$scratch/installed" && "$scratch/root/usr/bin/n88cut" ../demo.d88 >/dev/null)
(cd "$scratch/built" && "$n88cut" ../demo.d88 >/dev/null)
for f in DRIVER MUS00 MUS01 MUS02; do cmp "$scratch/installed/$f" "$scratch/built/$f"; done
echo "$(basename "$deb"): installed binary cut the demo disk"
