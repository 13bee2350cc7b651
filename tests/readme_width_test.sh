#!/usr/bin/env bash
# The READMEs for Windows read well in Notepad and a console 80 columns wide: each line of prose
# at most 78 columns (a full-width character takes two), and no word cut at a line's end, as a
# katakana word split in two. Only an indented command may be longer: it is typed as one line; and
# a message about NAME quoted as the program prints it, which cannot be wrapped.
# Usage: readme_width_test.sh FILE...
set -euo pipefail
export LC_ALL=C.UTF-8
# Katakana, listed: a range in a bracket does not span multibyte characters in every shell.
kana=''
for ((c = 0x30A1; c <= 0x30FA; c++)); do kana+=$(printf "\\U$(printf %08x "$c")"); done
kana+='ー'
status=0
for file in "$@"; do
  previous=''
  n=0
  while IFS= read -r line || [ -n "$line" ]; do
    n=$((n + 1))
    wide=${line//[[:ascii:]]/}
    columns=$(( ${#line} + ${#wide} ))  # every character outside ASCII here is full-width
    message=0
    [[ $line == *NAME*. && $line != *。* ]] && message=1
    if [ "$columns" -gt 78 ] && [[ $line != '    '* ]] && [ "$message" -eq 0 ]; then
      echo "$(basename "$file"):$n: $columns columns: $line"; status=1
    fi
    next=${line#"${line%%[! ]*}"}  # a bullet's or an explanation's next line, without its indent
    if [[ $previous == *["$kana"] && $next == ["$kana"]* ]]; then
      echo "$(basename "$file"):$n: a katakana word cut at the end of the line before: ${previous: -6} / ${next:0:6}"
      status=1
    fi
    previous=$line
  done < "$file"
done
[ "$status" -eq 0 ] && echo "$*: every line fits"
exit "$status"
