#!/usr/bin/env bash
# Soak run: the built quillmire on bench/site under wrk at 256 connections for 10 minutes,
# mixing the hello, session (one session cookie) and static routes, while a side loop hits a
# broken handler now and then (C-stack recursion, a memory hog, a runaway loop stopped by the
# time budget) and another edits a route every few seconds so hot reload rebuilds the routes.
# It prints the wrk totals (requests, non-2xx answers, socket errors), what the broken handlers
# answered, and the server's RSS and open file descriptors over time.
#
#   bench/soak.sh [build-dir]
#
# Settings by environment: PORT (default 18317), DURATION (seconds, default 600), CONNECTIONS
# (default 256), WRK_THREADS (default 4), POOL_SIZE (Lua states; default: one per processor),
# BROKEN_EVERY (seconds between broken requests, default 2), BROKEN (which of them, default
# "crash memory runaway"), EDIT_EVERY (default 3),
# SAMPLE_EVERY (RSS/fd samples, default 30).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bin=$build/quillmire
port=${PORT:-18317}
duration=${DURATION:-600}
conns=${CONNECTIONS:-256}
wrk_threads=${WRK_THREADS:-4}
broken_every=${BROKEN_EVERY:-2}
edit_every=${EDIT_EVERY:-3}
sample_every=${SAMPLE_EVERY:-30}
read -r -a broken <<<"${BROKEN:-crash memory runaway}"

command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }
[ -x "$bin" ] || { echo "no quillmire binary at $bin (build first)" >&2; exit 1; }

work=$(mktemp -d)
pid=""
helpers=()
cleanup() {
  for h in "${helpers[@]}"; do kill "$h" 2>/dev/null || true; done
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cp -r "$root/bench/site/." "$work/"
mkdir -p "$work/routes/broken/crash" "$work/routes/broken/memory" "$work/routes/broken/runaway"
echo "local function f(s) return (s:gsub('.', f)) end return f('x')" >"$work/routes/broken/crash/GET.lua"
echo "local t = {} for i = 1, 1e9 do t[i] = string.rep('m', 1024) .. i end" >"$work/routes/broken/memory/GET.lua"
echo "while true do end" >"$work/routes/broken/runaway/GET.lua"
{
  echo "server { port $port debug false http_logging false static_prefix \"public\" }"
  echo "runner { ${POOL_SIZE:+pool_size $POOL_SIZE} memory_limit 128 request_timeout 1 }"
} >"$work/config"

(cd "$work" && exec "$bin" -config config) >"$work/server.log" 2>&1 &
pid=$!

base="http://127.0.0.1:$port"
for _ in $(seq 1 100); do
  curl -s -o /dev/null "$base/hello" && break
  kill -0 "$pid" 2>/dev/null || { echo "quillmire exited:" >&2; cat "$work/server.log" >&2; exit 1; }
  sleep 0.1
done
sid=$(curl -s -D - -o /dev/null "$base/session" | tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: QuillmireSID=\([^;]*\).*/\1/p' | head -1)
[ -n "$sid" ] || { echo "no session cookie from /session" >&2; exit 1; }

cat >"$work/mix.lua" <<LUA
local n = 0
request = function()
  n = n + 1
  local k = n % 3
  if k == 0 then return wrk.format("GET", "/hello") end
  if k == 1 then return wrk.format("GET", "/session", { Cookie = "QuillmireSID=$sid" }) end
  return wrk.format("GET", "/public/bench.css")
end
LUA

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
fds() { ls "/proc/$pid/fd" | wc -l; }
start_fds=$(fds)
: >"$work/broken.txt"

# The broken handlers, one every few seconds, with what each answered.
(
  i=0
  while true; do
    sleep "$broken_every"
    path=/broken/${broken[$((i % ${#broken[@]}))]}
    code=$(curl -s -o /dev/null -m 10 -w '%{http_code}' "$base$path" || echo 000)
    echo "$path $code" >>"$work/broken.txt"
    i=$((i + 1))
  done
) >/dev/null 2>&1 &
helpers+=($!)

# A route edited every few seconds: each edit is a reload (same body, the edit's number in a
# header). Written beside and renamed, as editors do, so no half-written file is compiled.
# Before each edit the loop notes whether the previous one is being served.
: >"$work/edits.txt"
(
  i=0
  while true; do
    sleep "$edit_every"
    if [ "$i" -gt 0 ]; then
      seen=$(curl -s -D - -o /dev/null "$base/hello" | tr -d '\r' | sed -n 's/^[Xx]-[Ee]dit: //p')
      echo "$((i - 1)) ${seen:-none}" >>"$work/edits.txt"
    fi
    printf -- 'http_set_header("X-Edit", "%d")\nreturn "Hello, world!"\n' "$i" >"$work/routes/hello/GET.lua.tmp"
    mv "$work/routes/hello/GET.lua.tmp" "$work/routes/hello/GET.lua"
    i=$((i + 1))
  done
) >/dev/null 2>&1 &
helpers+=($!)

# RSS and descriptors over the run.
(
  t=0
  while true; do
    echo "$t $(rss) $(fds)" >>"$work/samples.txt"
    sleep "$sample_every"
    t=$((t + sample_every))
  done
) >/dev/null 2>&1 &
helpers+=($!)

out=$(wrk -t"$wrk_threads" -c"$conns" -d"${duration}s" --timeout 10s -s "$work/mix.lua" "$base")
for h in "${helpers[@]}"; do kill "$h" 2>/dev/null || true; done
helpers=()
sleep 2  # keep-alive connections of wrk close
end_fds=$(fds)
end_rss=$(rss)
alive=yes
kill -0 "$pid" 2>/dev/null || alive=no

echo "quillmire $(nproc) cpus, ${POOL_SIZE:-default} states, wrk -t$wrk_threads -c$conns -d${duration}s, loopback"
echo "$out" | grep -E "requests in|Requests/sec|Non-2xx|Socket errors|Latency" || true
echo "broken handlers (path status count):"
sort "$work/broken.txt" | uniq -c | awk '{print "  " $2 " " $3 " x" $1}'
edits=$(wc -l <"$work/edits.txt")
served=$(awk '$1 == $2' "$work/edits.txt" | wc -l)
echo "route edits: $edits, served by the next edit: $served"
echo "warnings and errors in the server log (count message):"
sed -n 's/^[^[]*\(\[[WEF]\] .*\)$/\1/p' "$work/server.log" | sort | uniq -c | sort -rn | sed 's/^/  /'
echo "non-2xx answers to the mixed routes (wrk): $(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out" | grep . || echo 0)"
echo "RSS kB and fds over time (seconds rss fds):"
sed 's/^/  /' "$work/samples.txt"
echo "after the run: rss ${end_rss} kB, fds ${end_fds} (at start ${start_fds}), server alive: $alive"
