#!/usr/bin/env bash
# A manual page renders without a warning. Usage: manpage_test.sh PAGE [ja]
# groff 1.22 cannot break Japanese lines and says so of a Japanese page; lintian lets that pass
# there too. Exits with 77, which CTest shows as skipped, where groff is not installed.
set -euo pipefail
page=$1 language=${2:-}
command -v groff >/dev/null || { echo "skipped: groff is not installed (apt-get install groff-base)"; exit 77; }
warnings=$(groff -k -t -man -Tutf8 -ww "$page" 2>&1 >/dev/null || true)
if [ "$language" = ja ]; then
  warnings=$(grep -v -e "can't break line" -e 'cannot adjust line' <<<"$warnings" || true)
fi
if [ -n "$warnings" ]; then echo "$warnings"; exit 1; fi
echo "$(basename "$page"): no warning"
