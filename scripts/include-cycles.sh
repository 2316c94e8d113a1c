#!/usr/bin/env bash
# Fails when the folders under src/ include each other in a cycle, and names the files that
# make up each edge of it. A folder is the first path component under src/ (runner/lualibs
# counts as runner); files directly in src/ count as "main". Usage: scripts/include-cycles.sh [src-dir]
set -euo pipefail
src=${1:-$(dirname "$0")/../src}
cd "$src"

# "from to file" for every #include "dir/..." that crosses folders.
edges=$(find . -name '*.h' -o -name '*.cpp' | sed 's#^\./##' | sort | while read -r f; do
  from=${f%%/*}
  [ "$from" = "$f" ] && from=main
  { grep -oE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/' "$f" || true; } | sed -E 's/.*"([a-z_]+)\//\1/' |
    while read -r to; do
      if [ "$to" != "$from" ]; then echo "$from $to $f"; fi
    done
done | sort -u)

if out=$(awk '{print $1, $2}' <<<"$edges" | sort -u | tsort 2>&1 >/dev/null) && [ -z "$out" ]; then
  echo "no include cycle between the folders of $(pwd):"
  awk '{print $1, $2}' <<<"$edges" | sort -u | awk '{a[$1] = a[$1] " " $2} END {for (k in a) print "  " k " ->" a[k]}' | sort
  exit 0
fi
echo "include cycle between folders:"
loop=$(sed -n 's/^tsort: //p' <<<"$out" | grep -v 'input contains a loop' | sort -u)
for a in $loop; do
  for b in $loop; do
    awk -v a="$a" -v b="$b" '$1 == a && $2 == b {print "  " a " -> " b "  (" $3 ")"}' <<<"$edges"
  done
done
exit 1
