#!/usr/bin/env bash
# Userland instructions per request, Quillmire against nginx with lua-nginx-module, counted by
# callgrind. Unlike requests/s on a shared machine, the counts repeat from run to run, so they
# show what a change did. Kernel time (the sockets) is not counted: see compare.sh for that.
#
#   bench/instructions.sh [build-dir]
#
# Settings by environment: ROUTE (default /hello), COOKIE (send a session cookie, default 1),
# DURATION of the wrk run under callgrind (default 10s).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
route=${ROUTE:-/hello}
duration=${DURATION:-10s}
qport=${QUILLMIRE_PORT:-18127}
nport=${NGINX_PORT:-18128}

for p in valgrind nginx-light libnginx-mod-http-lua lua-cjson wrk curl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || {
    sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -q && $sudo apt-get install -y -q --no-install-recommends valgrind nginx-light \
      libnginx-mod-http-lua lua-cjson wrk curl
    $sudo systemctl stop nginx 2>/dev/null || $sudo service nginx stop 2>/dev/null || true
    break
  }
done
[ -x "$build/quillmire" ] || { echo "build $build/quillmire first (make build)" >&2; exit 1; }

work=$(mktemp -d)
cleanup() {
  pkill -f "callgrind-out-file=$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One server under callgrind: start it, send one warm-up round, zero the counters, load it with
# wrk, dump, and print instructions per request.
measure() {  # label port cookie command...
  local label=$1 port=$2 cookie=$3
  shift 3
  (cd "$work" && exec valgrind --tool=callgrind --callgrind-out-file="$work/$label.cg" "$@" >"$work/$label.log" 2>&1) &
  local pid=$!
  for _ in $(seq 1 300); do curl -s -o /dev/null "http://127.0.0.1:$port$route" && break; sleep 0.1; done
  [ "$cookie" = 1 ] && cookie=$(curl -s -D - -o /dev/null "http://127.0.0.1:$port/session" | tr -d '\r' |
    sed -n 's/^[Ss]et-[Cc]ookie: \(QuillmireSID=[^;]*\).*/\1/p' | head -n 1)
  local args=(-t1 -c8 -d"$duration")
  [ -n "$cookie" ] && [ "$cookie" != 0 ] && args+=(-H "Cookie: $cookie")
  wrk "${args[@]}" "http://127.0.0.1:$port$route" >/dev/null  # warm-up: JIT, caches, pools
  callgrind_control -z "$pid" >/dev/null 2>&1
  local n
  n=$(wrk "${args[@]}" "http://127.0.0.1:$port$route" | awk '/requests in/ {print $1}')
  callgrind_control -d "$pid" >/dev/null 2>&1
  sleep 1
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local total
  total=$(callgrind_annotate "$work/$label.cg.1" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  printf '%-12s %10s requests %14s instructions %8s per request\n' "$label" "$n" "$total" "$((total / n))"
}

cp -r "$root/bench/site/." "$work/"
cat >"$work/config" <<CFG
server { port $qport http_logging false debug false }
runner { pool_size 1 }
CFG
export NO_COLOR=1
measure quillmire "$qport" "${COOKIE:-1}" "$build/quillmire"

mkdir -p "$work/logs"
cp "$root/bench/nginx/json.lua" "$work/"
cat >"$work/nginx.conf" <<NGX
load_module /usr/lib/nginx/modules/ndk_http_module.so;
load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;
master_process off;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  lua_shared_dict sessions 16m;
  init_by_lua_block { cjson = require "cjson" }
  server {
    listen $nport;
    location = /hello { default_type text/plain; content_by_lua_block { ngx.print("Hello, world!") } }
    location = /json { default_type application/json; content_by_lua_file $work/json.lua; }
    location = /session {
      default_type text/plain;
      content_by_lua_block {
        ngx.header["Set-Cookie"] = "QuillmireSID=abcdefghijklmnopqrstu; Path=/; HttpOnly; Max-Age=86400"
        ngx.print("visits: 1")
      }
    }
  }
}
NGX
measure nginx+lua "$nport" "${COOKIE:-1}" nginx -p "$work" -c "$work/nginx.conf"
