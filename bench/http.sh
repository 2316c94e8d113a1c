#!/usr/bin/env bash
# HTTP benchmark: starts the built quillmire on bench/site with access logging off, drives it
# with wrk over loopback, and prints requests/s and p99 latency per route: a short text (also
# with a session cookie), a JSON body, a session read+write (with a session cookie, so the same
# session is loaded and stored on every request), a 2 KB page rendered from a template, a
# static file, and one row by primary key from a 10,000-row SQLite table.
#
#   bench/http.sh [build-dir]
#
# Settings by environment: PORT (default 18217), DURATION (default 10s), CONNECTIONS (default
# 64), WRK_THREADS (default 4), POOL_SIZE (Lua states; default: one per processor), REDIS_URL
# (keep the sessions in that Redis instead of in memory).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bin=$build/quillmire
port=${PORT:-18217}
duration=${DURATION:-10s}
conns=${CONNECTIONS:-64}
wrk_threads=${WRK_THREADS:-4}

command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }
[ -x "$bin" ] || { echo "no quillmire binary at $bin (build first)" >&2; exit 1; }

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cp -r "$root/bench/site/." "$work/"
{
  echo "server {"
  echo "  port $port"
  echo "  debug false"
  echo "  http_logging false"
  echo "  static_prefix \"public\""
  echo "}"
  if [ -n "${POOL_SIZE:-}" ]; then
    echo "runner { pool_size $POOL_SIZE }"
  fi
  if [ -n "${REDIS_URL:-}" ]; then
    echo "sessions { store \"redis\" redis_url \"$REDIS_URL\" }"
  fi
} >"$work/config"

# The users table of the /user/[id] route, in the site's data directory.
(cd "$work" && "$bin" -config config -script seed.lua) >"$work/seed.log" 2>&1 || { cat "$work/seed.log" >&2; exit 1; }

(cd "$work" && exec "$bin" -config config) >"$work/server.log" 2>&1 &
pid=$!

base="http://127.0.0.1:$port"
for _ in $(seq 1 100); do
  curl -s -o /dev/null "$base/hello" && break
  kill -0 "$pid" 2>/dev/null || { echo "quillmire exited:" >&2; cat "$work/server.log" >&2; exit 1; }
  sleep 0.1
done

# One session for the whole session run.
sid=$(curl -s -D - -o /dev/null "$base/session" | tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: QuillmireSID=\([^;]*\).*/\1/p' | head -1)
[ -n "$sid" ] || { echo "no session cookie from /session" >&2; exit 1; }

# hello-sc is the plain text route with a valid session cookie: the session is looked up but
# not written, the common case of a logged-in page.
routes=("hello|/hello|" "hello-sc|/hello|Cookie: QuillmireSID=$sid" "json|/json|" "session|/session|Cookie: QuillmireSID=$sid"
  "page|/page|" "static|/public/bench.css|" "user|/user/4242|")
for r in "${routes[@]}"; do
  IFS='|' read -r name path header <<<"$r"
  args=(-s -o /dev/null -w '%{http_code}')
  [ -n "$header" ] && args+=(-H "$header")
  code=$(curl "${args[@]}" "$base$path")
  [ "$code" = 200 ] || { echo "$name ($path) answers $code, not 200" >&2; tail -20 "$work/server.log" >&2; exit 1; }
done

echo "quillmire $(nproc) cpus, wrk -t$wrk_threads -c$conns -d$duration, loopback"
printf '%-8s %-20s %12s %10s\n' route path requests/s p99
for r in "${routes[@]}"; do
  IFS='|' read -r name path header <<<"$r"
  args=(--latency -t"$wrk_threads" -c"$conns" -d"$duration")
  [ -n "$header" ] && args+=(-H "$header")
  out=$(wrk "${args[@]}" "$base$path")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errs=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  printf '%-8s %-20s %12s %10s%s\n' "$name" "$path" "$rps" "$p99" "${errs:+  (non-2xx: $errs)}"
done
