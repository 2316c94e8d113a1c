#!/usr/bin/env bash
# Fails when the README's layout list and the tree disagree: every folder of src/ (and of
# src/runner/) must be listed, every tests/ folder must mirror a src/ folder or be listed, and
# every listed path must exist. Usage: scripts/readme-layout.sh [repository-dir]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

layout=$(awk '/^## Layout$/ {on = 1; next} on && /^## / {exit} on' README.md)
[ -n "$layout" ] || { echo "README.md has no '## Layout' section"; exit 1; }
listed=$(grep -oE '^(src|tests|bench|scripts)/[^ ]*' <<<"$layout" | sort -u)

bad=0
for d in $(cd src && find . -mindepth 1 -maxdepth 2 -type d -not -path './luajit/detail' -not -path './utils/*' | sed 's#^\./##' | sort); do
  grep -qxF "src/$d/" <<<"$listed" || { echo "src/$d/ is missing from the README's layout"; bad=1; }
done
for d in $(cd tests && find . -mindepth 1 -maxdepth 1 -type d | sed 's#^\./##' | sort); do
  [ -d "src/$d" ] && continue
  grep -qxF "tests/$d/" <<<"$listed" || { echo "tests/$d/ mirrors no src/ folder and is missing from the README's layout"; bad=1; }
done
for p in $listed; do
  case $p in *'<'*) continue ;; esac
  [ -e "$p" ] || { echo "$p is listed in the README's layout but does not exist"; bad=1; }
done
[ "$bad" -eq 0 ] && echo "the README's layout matches the tree"
exit "$bad"
