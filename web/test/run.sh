#!/usr/bin/env bash
# The page in headless chromium against the command-line tool, case by case.
# Usage: run.sh PAGE N88CUT MKD88 WORKDIR
# Exits 77 (skipped) with the reason when something it needs is missing; with N88CUT_REQUIRE_PAGE
# set (CI) that is a failure instead.
set -euo pipefail
page=$1 tool=$2 mkd88=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
skip() {
  echo "web_page: skipped: $1"
  [ -n "${N88CUT_REQUIRE_PAGE:-}" ] && exit 1
  exit 77
}
command -v chromium >/dev/null || skip "no chromium (apt-get install chromium)"
command -v node >/dev/null || skip "no node (apt-get install nodejs)"
[ -x /usr/bin/em++ ] || skip "no emscripten to build the page with (apt-get install emscripten)"
[ -f "$page" ] || skip "no $page (cmake --workflow --preset web builds it)"
npm=$(dirname "$page")/npm
[ -f "$npm/node_modules/puppeteer-core/package.json" ] ||
  skip "no puppeteer-core in $npm (the web preset's configure installs it with npm ci)"
rm -rf "$work" && mkdir -p "$work"
N88CUT_CHROMIUM=$(command -v chromium) exec node "$here/page_test.mjs" "$page" "$tool" "$mkd88" "$work" "$npm"
