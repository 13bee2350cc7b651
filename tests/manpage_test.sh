#!/usr/bin/env bash
# A manual page renders without a warning, for a UTF-8 terminal and for ASCII (the C locale, where
# man formats for ASCII). Usage: manpage_test.sh PAGE
# Exits with 77, which CTest shows as skipped, where groff is not installed.
set -euo pipefail
page=$1
command -v groff >/dev/null || { echo "skipped: groff is not installed (apt-get install groff-base)"; exit 77; }
for device in utf8 ascii; do
  warnings=$(groff -k -t -man -T"$device" -ww "$page" 2>&1 >/dev/null || true)
  if [ -n "$warnings" ]; then echo "-T$device: $warnings"; exit 1; fi
done
echo "$(basename "$page"): no warning"
