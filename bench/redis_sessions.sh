#!/usr/bin/env bash
# Session read+write with the memory store against the Redis store on the same machine: starts a
# redis-server on a free loopback port (its own temporary directory, persistence off) and runs
# bench/http.sh once with each store. Settings as for http.sh.
#
#   bench/redis_sessions.sh [build-dir]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
command -v redis-server >/dev/null || { echo "redis-server is not installed (make deps)" >&2; exit 1; }
rport=${REDIS_PORT:-18379}
rdir=$(mktemp -d)
redis-server --port "$rport" --bind 127.0.0.1 --dir "$rdir" --save "" --appendonly no >"$rdir/log" 2>&1 &
rpid=$!
trap 'kill $rpid 2>/dev/null || true; wait $rpid 2>/dev/null || true; rm -rf "$rdir"' EXIT
for _ in $(seq 1 100); do
  redis-cli -p "$rport" ping >/dev/null 2>&1 && break
  sleep 0.05
done

echo "== memory store"
"$root/bench/http.sh" "$@" | grep -E '^(route|session|quillmire)'
echo "== redis store"
REDIS_URL="redis://127.0.0.1:$rport/0" "$root/bench/http.sh" "$@" | grep -E '^(route|session|quillmire)'
