#!/usr/bin/env bash
# The page in one browser engine against the command-line tool, case by case.
# Usage: run.sh ENGINE PAGE N88CUT MKD88 WORKDIR    (ENGINE: chromium, firefox or webkit)
# Exits 77 (skipped) with the reason when something it needs is missing; with N88CUT_REQUIRE_PAGE
# set (CI) that is a failure instead.
set -euo pipefail
engine=$1 page=$2 tool=$3 mkd88=$4 work=$5
here=$(cd "$(dirname "$0")" && pwd)
skip() {
  echo "web_page_$engine: skipped: $1"
  [ -n "${N88CUT_REQUIRE_PAGE:-}" ] && exit 1
  exit 77
}
command -v node >/dev/null || skip "no node (apt-get install nodejs)"
[ -x /usr/bin/em++ ] || skip "no emscripten to build the page with (apt-get install emscripten)"
[ -f "$page" ] || skip "no $page (cmake --workflow --preset web builds it)"
npm=$(dirname "$page")/npm
[ -f "$npm/node_modules/puppeteer-core/package.json" ] ||
  skip "no puppeteer-core in $npm (the web preset's configure installs it with npm ci)"
case $engine in
  chromium) command -v chromium >/dev/null || skip "no chromium (apt-get install chromium)" ;;
  firefox) command -v firefox-esr >/dev/null || command -v firefox >/dev/null ||
             skip "no firefox (apt-get install firefox-esr)" ;;
  webkit) command -v WebKitWebDriver >/dev/null || skip "no WebKitWebDriver (apt-get install webkit2gtk-driver)"
          command -v xvfb-run >/dev/null || skip "no xvfb-run for WebKitGTK's window (apt-get install xvfb xauth)" ;;
esac
# A desktop session's browser runs in a UTF-8 locale. With none (a bare CI machine), Chromium drops
# a chosen file whose name is not ASCII, as the several-files cases' Japanese one.
case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
  *[Uu][Tt][Ff]-8* | *[Uu][Tt][Ff]8*) ;;
  *) unset LC_ALL; export LC_CTYPE=C.UTF-8 ;;
esac
rm -rf "$work" && mkdir -p "$work"
run=(node "$here/page_test.mjs" "$engine" "$page" "$tool" "$mkd88" "$work" "$npm")
# WebKitGTK has no headless mode: its window opens on a display of its own.
if [ "$engine" = webkit ]; then exec xvfb-run -a -s "-screen 0 1280x1024x24" "${run[@]}"; fi
exec "${run[@]}"
