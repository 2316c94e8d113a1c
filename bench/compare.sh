#!/usr/bin/env bash
# Side-by-side HTTP benchmark: Quillmire against nginx with lua-nginx-module, same routes,
# same cores, in one run. Prints requests/s of each server per route and their ratio.
#
#   bench/compare.sh [build-dir]
#
# Settings by environment: THREADS (server threads, default 2), DURATION of one wrk run
# (default 10s), ROUNDS per route (default 3; the median is shown), CONNECTIONS (default 64),
# WRK_THREADS (default: four per server thread, within the cores left), HEADER (a
# request header added to every run, such as "Connection: close" for a new connection per
# request), PIPELINE (requests wrk writes at once on a connection, default 1: more lowers the
# client's cost per request, for core counts where wrk cannot keep up otherwise), ROUTES (an
# extended regular expression: only the routes whose label matches are run, e.g.
# ROUTES='hello|json'), MODE (cpu: instead of requests/s, each server's CPU time per
# request, user and system apart, from /proc, over one wrk run per route and server; the
# kernel's part shows how far userland work can move a ratio).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
threads=${THREADS:-2}
duration=${DURATION:-10s}
conns=${CONNECTIONS:-64}
wrk_threads=${WRK_THREADS:-}
rounds=${ROUNDS:-3}
header=${HEADER:-}  # one more request header for every run, e.g. "Connection: close"
pipeline=${PIPELINE:-1}
routes=${ROUTES:-}
mode=${MODE:-}
qport=${QUILLMIRE_PORT:-18117}
nport=${NGINX_PORT:-18118}

need=()
for p in nginx-light libnginx-mod-http-lua lua-cjson lua-sql-sqlite3 wrk curl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${need[@]}"
  # The package starts a system nginx on port 80; this benchmark runs its own.
  $sudo systemctl stop nginx 2>/dev/null || $sudo service nginx stop 2>/dev/null || true
fi

[ -x "$build/quillmire" ] || { echo "build $build/quillmire first (make build)" >&2; exit 1; }
# A server left over on one of the ports would answer in place of the one started here (nginx
# even shares a reuseport port with it): the figures would compare the wrong servers.
for p in "$qport" "$nport"; do
  if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$p/"; then
    echo "port $p is already in use: stop what listens there first" >&2
    exit 1
  fi
done

# Cores: both servers share the first $threads cores; wrk gets the next ones when there are any.
ncpu=$(nproc)
# By default wrk gets four threads per server thread, within the cores left: a saturated client
# shows every server at the same rate. With one thread per server thread, wrk was 0.95-1.0 busy
# on the small routes at two server threads (json read 1.12 of nginx there, 1.40 with ten wrk
# threads), and a 100 KB file keeps about three wrk threads busy per server thread. The "wrk
# busy" column shows how close each run came. The 10 MB file gets every core left: with four
# threads a server thread, wrk was 1.0 busy against both servers at one and two server threads
# (ratio 1.0), and 0.4-0.75 busy with all the cores left (1.20-1.33).
left=$((ncpu - threads)); [ "$left" -lt 1 ] && left=1
[ "$left" -gt "$conns" ] && left=$conns  # wrk needs a connection per thread
if [ -z "$wrk_threads" ]; then
  wrk_threads=$((threads * 4))
  [ "$wrk_threads" -gt "$left" ] && wrk_threads=$left
  big_threads=$left
else
  big_threads=$wrk_threads
fi
server_cores="0-$((threads - 1))"
cores_for() {  # wrk-threads: the cores wrk runs on
  if [ "$ncpu" -gt "$threads" ]; then
    local last=$((threads + $1 - 1)); [ "$last" -ge "$ncpu" ] && last=$((ncpu - 1))
    echo "$threads-$last"
  else
    echo "$server_cores"
  fi
}
wrk_cores=$(cores_for "$wrk_threads")

work=$(mktemp -d)
pids=()
# PIPELINE: each write carries that many copies of the request (wrk.format keeps the -H headers).
[ "$pipeline" -gt 1 ] && cat >"$work/pipeline.lua" <<LUA
local batch
init = function() local r = {} for i = 1, $pipeline do r[i] = wrk.format() end batch = table.concat(r) end
request = function() return batch end
LUA
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- Quillmire on the benchmark site -------------------------------------------------------
cp -r "$root/bench/site" "$work/q"
# Larger static files, made here rather than kept in the repository: 100 KB and 10 MB. Each
# server gets a copy made the same way (cp), so that both sit in the page cache alike: the same
# bytes written in head's small pieces were sent about a fifth slower than cp's copy of them
# (the kernel's page-cache reads under sendfile took three times as long).
head -c 102400 /dev/urandom >"$work/file-100k.bin"
head -c 10485760 /dev/urandom >"$work/file-10m.bin"
cp "$work/file-100k.bin" "$work/file-10m.bin" "$work/q/public/"
cat > "$work/q/config" <<CFG
server { port $qport http_logging false debug false }
runner { pool_size $threads }
CFG
# The 10,000-row users table of /user/[id]; nginx reads a copy of the same file.
(cd "$work/q" && NO_COLOR=1 "$build/quillmire" -script seed.lua) >"$work/seed.log" 2>&1 || { cat "$work/seed.log" >&2; exit 1; }
(cd "$work/q" && NO_COLOR=1 exec taskset -c "$server_cores" "$build/quillmire" >"$work/q.log" 2>&1) &
pids+=($!)

# --- nginx + lua with equivalent handlers --------------------------------------------------
mkdir -p "$work/n/logs" "$work/n/public"
cp "$work/q/data/bench.db" "$work/n/bench.db"
# Workers started by root run as an unprivileged user: they must reach the files, and SQLite
# must be able to create its -wal and -shm files beside the database.
chmod a+rx "$work"
chmod a+rwx "$work/n"
chmod a+rw "$work/n/bench.db"
cp -r "$work/q/public/." "$work/n/public/"
cp "$root/bench/nginx/page.lua" "$root/bench/nginx/json.lua" "$work/n/"
chmod a+r "$work/n/page.lua" "$work/n/json.lua"
# The lua module needs the development kit module loaded before it; absolute paths, since the
# nginx prefix is the scratch directory.
moddir=/usr/lib/nginx/modules
modules="load_module $moddir/ndk_http_module.so;
load_module $moddir/ngx_http_lua_module.so;"
cat > "$work/n/nginx.conf" <<NGX
$modules
worker_processes $threads;
daemon off;
pid $work/n/nginx.pid;
error_log $work/n/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  # Static files as a user would serve them: sendfile and a cache of open descriptors.
  sendfile on;
  tcp_nopush on;
  open_file_cache max=1000 inactive=60s;
  open_file_cache_valid 30s;
  lua_shared_dict sessions 64m;
  init_by_lua_block { cjson = require "cjson" }
  # One LuaSQL connection per worker, opened once, as Quillmire keeps its connections.
  init_worker_by_lua_block {
    local luasql = require "luasql.sqlite3"
    sqlenv = luasql.sqlite3()
    sqlconn = assert(sqlenv:connect("$work/n/bench.db"))
    sqlconn:execute("PRAGMA journal_mode = WAL")
    sqlconn:execute("PRAGMA synchronous = NORMAL")
  }
  server {
    listen $nport reuseport;
    location = /hello { default_type text/plain; content_by_lua_block { ngx.print("Hello, world!") } }
    location = /json { default_type application/json; content_by_lua_file $work/n/json.lua; }
    location = /session {
      default_type text/plain;
      content_by_lua_block {
        local dict = ngx.shared.sessions
        local id = ngx.var.cookie_QuillmireSID
        local data = id and dict:get(id)
        local s = data and cjson.decode(data) or nil
        if not s then
          id = ngx.encode_base64(ngx.sha1_bin(tostring(ngx.now()) .. math.random())):sub(1, 21)
          s = { visits = 0 }
        end
        s.visits = s.visits + 1
        dict:set(id, cjson.encode(s), 86400)
        ngx.header["Set-Cookie"] = "QuillmireSID=" .. id .. "; Path=/; HttpOnly; Max-Age=86400"
        ngx.print("visits: " .. s.visits)
      }
    }
    # LuaSQL's SQLite driver has no parameter binding: the key goes into the text as a number.
    location ~ ^/user/([0-9]+)\$ {
      default_type text/plain;
      content_by_lua_block {
        local cur = sqlconn:execute("SELECT id, name, email, score FROM users WHERE id = " .. tonumber(ngx.var[1]))
        local row = cur:fetch({}, "a")
        cur:close()
        if not row then ngx.status = 404; ngx.print("no such user"); return end
        ngx.print(row.name .. " <" .. row.email .. "> " .. row.score)
      }
    }
    location = /page { content_by_lua_file $work/n/page.lua; }
    location /public/ { alias $work/n/public/; }
  }
}
NGX
taskset -c "$server_cores" nginx -p "$work/n" -c "$work/n/nginx.conf" >"$work/n.log" 2>&1 &
pids+=($!)

wait_up() {
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/hello" && return 0
    sleep 0.1
  done
  echo "server on port $1 did not start" >&2
  cat "$work/q.log" "$work/n.log" "$work/n/logs/error.log" 2>/dev/null >&2 || true
  exit 1
}
wait_up "$qport"
wait_up "$nport"
# Both must answer the database route alike, or its figures compare nothing.
static_file=$(cd "$root/bench/site/public" && ls | head -n 1)
for f in "$static_file" file-100k.bin file-10m.bin; do
  for p in "$qport" "$nport"; do
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$p/public/$f")
    [ "$code" = 200 ] || { echo "/public/$f answers $code on port $p" >&2; exit 1; }
  done
done
q_user=$(curl -s "http://127.0.0.1:$qport/user/4242")
n_user=$(curl -s "http://127.0.0.1:$nport/user/4242")
[ "$q_user" = "$n_user" ] || { echo "/user/4242 differs: quillmire '$q_user', nginx '$n_user'" >&2; exit 1; }
curl -s "http://127.0.0.1:$qport/page" >"$work/q.page"
curl -s "http://127.0.0.1:$nport/page" >"$work/n.page"
cmp -s "$work/q.page" "$work/n.page" || { echo "/page differs:" >&2; diff "$work/q.page" "$work/n.page" >&2; exit 1; }

cookie_for() {
  curl -s -D - -o /dev/null "http://127.0.0.1:$1/session" | tr -d '\r' |
    sed -n 's/^[Ss]et-[Cc]ookie: \(QuillmireSID=[^;]*\).*/\1/p' | head -n 1
}

# The wrk options of one run: the global ones, and a cookie when given. Sets args.
# run_threads and run_cores: the client of the route being run.
wrk_args() {  # [cookie]
  args=(-t "$run_threads" -c "$conns" -d "$duration")
  [ -n "${1:-}" ] && args+=(-H "Cookie: $1")
  [ -n "$header" ] && args+=(-H "$header")
  [ "$pipeline" -gt 1 ] && args+=(-s "$work/pipeline.lua")
  return 0
}

# Seconds of a wrk duration (10s, 2m, 1h).
seconds() {
  case $1 in *h) echo $((${1%h} * 3600)) ;; *m) echo $((${1%m} * 60)) ;; *s) echo "${1%s}" ;; *) echo "$1" ;; esac
}
rps() {  # url [cookie]; prints requests/s, p99, and how busy the client was
  wrk_args "${2:-}"
  taskset -c "$run_cores" wrk "${args[@]}" --latency "$1" >"$work/wrk.out"
  local r p99 busy
  r=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  # wrk's CPU time (this subshell's children) over what its threads could have used: near 1.00
  # the client, not the server, set the rate.
  times >"$work/times.out"  # here: a subshell's own times would count none of wrk's
  busy=$(awk -v t="$run_threads" -v d="$(seconds "$duration")" 'NR == 2 {
    split($1, u, /[ms]/); split($2, k, /[ms]/)
    printf "%.2f", (u[1] * 60 + u[2] + k[1] * 60 + k[2]) / (t * d) }' "$work/times.out")
  echo "$r $p99 $busy"
}

# The benchmark routes, each given to fn as: label path quillmire-cookie nginx-cookie. Cookies
# are taken right before the runs that send them: a run without one creates a session per
# request on both servers, and the oldest (a cookie taken earlier) may have been evicted. A
# route marked big runs wrk on every core left.
each_route() {  # fn
  local fn=$1 label path cookie big
  while IFS='|' read -r label path cookie big; do
    [ -n "$routes" ] && ! [[ $label =~ $routes ]] && continue
    run_threads=$wrk_threads
    [ "$big" = big ] && run_threads=$big_threads
    run_cores=$(cores_for "$run_threads")
    if [ "$cookie" = cookie ]; then
      "$fn" "$label" "$path" "$(cookie_for "$qport")" "$(cookie_for "$nport")" </dev/null
    else
      "$fn" "$label" "$path" "" "" </dev/null
    fi
  done <<ROUTES
hello|/hello|
hello (session cookie)|/hello|cookie
json|/json|
session read+write|/session|cookie
static /public/$static_file|/public/$static_file|
static 100 KB|/public/file-100k.bin|
static 10 MB|/public/file-10m.bin||big
sqlite row by key|/user/4242|
template page|/page|
ROUTES
}
setup_line="servers on cores $server_cores, wrk on $wrk_cores; $threads threads each; wrk -t$wrk_threads -c$conns -d$duration${header:+ -H '$header'}"
[ "$pipeline" -gt 1 ] && setup_line+=", $pipeline requests a write"
[ "$big_threads" != "$wrk_threads" ] && setup_line+=" (10 MB: -t$big_threads on $(cores_for "$big_threads"))"

# MODE=cpu: clock ticks of user and system time of the given processes.
ticks() {  # pid...
  local u=0 s=0 pu ps
  for p in "$@"; do
    read -r pu ps < <(awk '{print $14, $15}' "/proc/$p/stat")
    u=$((u + pu)); s=$((s + ps))
  done
  echo "$u $s"
}
cpu_row() {  # label url cookie pid...
  local label=$1 url=$2
  wrk_args "$3"
  shift 3
  local u0 s0 u1 s1 n
  read -r u0 s0 < <(ticks "$@")
  n=$(taskset -c "$run_cores" wrk "${args[@]}" "$url" | awk '/requests in/ {print $1}')
  read -r u1 s1 < <(ticks "$@")
  awk -v l="$label" -v n="$n" -v u=$((u1 - u0)) -v s=$((s1 - s0)) -v hz="$(getconf CLK_TCK)" 'BEGIN {
    printf "%-40s %9d %10.2f %10.2f %10.2f\n", l, n, u * 1e6 / hz / n, s * 1e6 / hz / n, (u + s) * 1e6 / hz / n }'
}
cpu() {  # label path quillmire-cookie nginx-cookie
  cpu_row "$1, quillmire" "http://127.0.0.1:$qport$2" "$3" "$qpid"
  cpu_row "$1, nginx+lua" "http://127.0.0.1:$nport$2" "$4" "${npids[@]}"
}
if [ "$mode" = cpu ]; then
  qpid=${pids[0]}
  mapfile -t npids < <(pgrep -P "${pids[1]}")
  printf '%-40s %9s %10s %10s %10s\n' "route, server (µs per request)" requests user system total
  each_route cpu
  echo "$setup_line"
  exit 0
fi

# Each route runs ROUNDS times, the two servers taking turns, and the round with the median
# ratio is printed: the load of other tenants on this machine moves from one run to the next.
median_row() {  # reads "ratio q qp n np busy" lines, prints the middle one by ratio
  sort -n | awk '{ rows[NR] = $0 } END { print rows[int((NR + 1) / 2)] }'
}
run() {  # label path quillmire-cookie nginx-cookie
  local rows=""
  for _ in $(seq 1 "$rounds"); do
    read -r q qp qb < <(rps "http://127.0.0.1:$qport$2" "$3")
    read -r n np nb < <(rps "http://127.0.0.1:$nport$2" "$4")
    rows+="$(awk -v a="$q" -v b="$n" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "0" }') $q $qp $n $np $qb/$nb"$'\n'
  done
  read -r ratio q qp n np busy < <(printf '%s' "$rows" | median_row)
  printf '%-28s %14s %10s %14s %10s %8s %10s\n' "$1" "$q" "$qp" "$n" "$np" "$ratio" "$busy"
  [ "$rounds" -gt 1 ] && printf '%-28s %s\n' "" "ratios: $(printf '%s' "$rows" | awk '{print $1}' | tr '\n' ' ')"
  return 0
}
printf '%-28s %14s %10s %14s %10s %8s %10s\n' route quillmire p99 nginx+lua p99 ratio "wrk busy"
each_route run
echo "$setup_line; median of $rounds rounds"
echo "wrk busy: the client's CPU time over its threads' time, in the run against Quillmire / nginx;"
echo "near 1.00 wrk, not the server, set the rate (give it more threads: WRK_THREADS)"
