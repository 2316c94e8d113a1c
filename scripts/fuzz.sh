#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time on its seed corpus under fuzz/corpus.
# New inputs go to BUILD_DIR/fuzz-found/<target>, crashes to BUILD_DIR/fuzz-crashes/; the seed
# corpus in the repository is only read.
#   scripts/fuzz.sh BUILD_DIR SECONDS_PER_TARGET
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}
seconds=${2:-60}
status=0
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  bin="$build/${name}_fuzz"
  found="$build/fuzz-found/$name"
  crashes="$build/fuzz-crashes"
  mkdir -p "$found" "$crashes"
  echo "== $name: ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$crashes/$name-" "$found" "$corpus" 2>"$build/fuzz-$name.log"; then
    status=1
    echo "!! $name failed; the input is under $crashes, the log in $build/fuzz-$name.log"
    tail -n 40 "$build/fuzz-$name.log"
  else
    grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$build/fuzz-$name.log" | sed 's/^/   /'
  fi
done
exit $status
