#!/usr/bin/env bash
# Every benchmark once, briefly: the micro benchmarks (bench/*_bench.cpp, built as
# <build>/<name>) and the HTTP benchmark (bench/http.sh). What `make bench` runs.
#
#   bench/run.sh [build-dir]
#
# Settings by environment: MIN_TIME per micro benchmark in seconds (default 0.2); DURATION of
# each HTTP run (default 5s) and the other settings of bench/http.sh. Figures move from run to
# run on a shared machine: compare ratios within one run (bench/compare.sh), not across runs.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
min_time=${MIN_TIME:-0.2}

ran=0
for src in "$root"/bench/*_bench.cpp; do
  name=$(basename "$src" .cpp)
  bin=$build/$name
  [ -x "$bin" ] || { echo "no $name in $build (build first)" >&2; exit 1; }
  echo "== $name"
  "$bin" --benchmark_min_time="$min_time"
  ran=$((ran + 1))
done
[ "$ran" -gt 0 ] || { echo "no micro benchmarks under $root/bench" >&2; exit 1; }

echo "== http"
DURATION=${DURATION:-5s} "$root/bench/http.sh" "$build"
