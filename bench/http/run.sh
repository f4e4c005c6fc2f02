#!/usr/bin/env bash
# HTTP load comparison: wrk against bench_http_server (the main server's middleware chain) and
# nginx serving the same bytes, interleaved in one run on this machine.
# Scenarios: the envelope JSON route plain and with gzip (level 6 on both, the same bytes),
# gzip on a fresh server process and after a burst of 256 connections, and a 4 KiB static file
# from "public"; each at 16, 64 and 256 keep-alive connections, three interleaved rounds.
# Output per scenario: requests/s, p99 latency and server CPU per request (utime + stime of the
# server processes from /proc) of each server, and the ratios ours / nginx (medians of the rounds).
#   bench/http/run.sh [build dir, default ./build of the checkout] [seconds per run, default 5]
# BASE_SERVER=<another bench_http_server> adds it as a third server ("base", e.g. a build of an
# earlier commit), measured in the same rounds, with its ratios to nginx.
# Needs the Debian packages wrk and nginx.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SRC/build}
SECS=${2:-5}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-"16 64 256"}
command -v wrk >/dev/null || { echo "wrk missing (apt-get install wrk)"; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "nginx missing (apt-get install nginx)"; exit 1; }

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$BUILD" bench_http_server >/dev/null
BUILD=$(cd "$BUILD" && pwd)

WORK=$(mktemp -d)
chmod 755 "$WORK"  # nginx workers may run as another user
declare -A PID PORT BIN
BIN[ours]=$BUILD/bench/http/bench_http_server
SERVERS="ours"
if [ -n "${BASE_SERVER:-}" ]; then
  BIN[base]=$BASE_SERVER
  SERVERS="ours base"
fi
cleanup() {
  for s in $SERVERS; do [ -n "${PID[$s]:-}" ] && kill "${PID[$s]}" 2>/dev/null || true; done
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  sleep 0.3
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/public" "$WORK/ng/logs"
# A 4 KiB static file of text.
python3 -c "print(''.join('zorv static bench line %04d %s\\n' % (i, '.' * 36) for i in range(80)), end='')" \
  | head -c 4096 > "$WORK/public/static.txt"
ENVELOPE='{\n    "code": 10200,\n    "msg": "success",\n    "data": {\n        "rooms": [\n            "lobby",\n            "stage"\n        ],\n        "count": 2\n    }\n}'
ENVELOPE_NGX=$(printf '%b' "$ENVELOPE" | python3 -c 'import sys; s=sys.stdin.read(); print(s.replace("\\","\\\\").replace("\x27","\\\x27"), end="")')

NGPORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$WORK/ng/nginx.conf" <<NGX
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/ng/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log /dev/null;
  keepalive_requests 1000000000;
  client_body_temp_path $WORK/ng/body;
  proxy_temp_path $WORK/ng/proxy;
  fastcgi_temp_path $WORK/ng/fcgi;
  uwsgi_temp_path $WORK/ng/uwsgi;
  scgi_temp_path $WORK/ng/scgi;
  types { text/plain txt; }
  server {
    listen 127.0.0.1:$NGPORT;
    root $WORK/public;
    location = /api/envelope {
      default_type "application/json; charset=utf-8";
      add_header Access-Control-Allow-Origin "*";
      gzip on; gzip_comp_level 6; gzip_types *; gzip_min_length 0; gzip_vary on;
      return 200 '$ENVELOPE_NGX';
    }
  }
}
NGX

start_nginx() {
  if [ -f "$WORK/nginx.pid" ]; then
    local old; old=$(cat "$WORK/nginx.pid")
    kill "$old" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$old" 2>/dev/null || break; sleep 0.1; done
    rm -f "$WORK/nginx.pid"
  fi
  "$NGINX" -p "$WORK/ng" -c "$WORK/ng/nginx.conf" -g 'daemon on;' 2>"$WORK/ng/start.err" || { cat "$WORK/ng/start.err"; exit 1; }
  for _ in $(seq 50); do [ -s "$WORK/nginx.pid" ] && break; sleep 0.1; done
  PORT[nginx]=$NGPORT
}

start_ours() {  # a fresh process of server $1
  local s=$1
  if [ -n "${PID[$s]:-}" ]; then
    kill "${PID[$s]}" 2>/dev/null || true
    wait "${PID[$s]}" 2>/dev/null || true
  fi
  rm -f "$WORK/$s.err"
  (cd "$WORK" && exec "${BIN[$s]}" 127.0.0.1:0 >/dev/null 2>"$WORK/$s.err") &
  PID[$s]=$!
  for _ in $(seq 50); do grep -q '^port ' "$WORK/$s.err" 2>/dev/null && break; sleep 0.1; done
  PORT[$s]=$(awk '/^port /{print $2}' "$WORK/$s.err")
  [ -n "${PORT[$s]}" ] || { echo "bench server $s did not start"; cat "$WORK/$s.err"; exit 1; }
}

start_all() {
  start_nginx
  for s in $SERVERS; do start_ours "$s"; done
}

# The processes of a server: ours is one process, nginx its master and workers.
pids_of() {
  if [ "$1" = nginx ]; then
    local m; m=$(cat "$WORK/nginx.pid")
    echo "$m $(ps -o pid= --ppid "$m" | tr '\n' ' ')"
  else
    echo "${PID[$1]}"
  fi
}
cpu_ticks() {  # utime + stime of the given processes, in clock ticks
  local t=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    t=$((t + $(awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$p/stat")))
  done
  echo "$t"
}
HZ=$(getconf CLK_TCK)

# wrk run -> "rps p99_ms cpu_us_per_request"
measure() {
  local srv=$1 path=$2 gz=$3 conns=$4 secs=$5 out pids t0 t1
  local hdr=()
  [ "$gz" = gzip ] && hdr=(-H "Accept-Encoding: gzip")
  pids=$(pids_of "$srv")
  # shellcheck disable=SC2086
  t0=$(cpu_ticks $pids)
  out=$(wrk -t4 -c"$conns" -d"${secs}s" --latency "${hdr[@]}" "http://127.0.0.1:${PORT[$srv]}$path")
  # shellcheck disable=SC2086
  t1=$(cpu_ticks $pids)
  awk -v ticks=$((t1 - t0)) -v hz="$HZ" '
    /^Requests\/sec:/ {rps = $2}
    / requests in / {n = $1}
    $1 == "99%" {v = $2; if (v ~ /us$/) {sub(/us$/, "", v); v = v / 1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v = v * 1000}; p99 = v}
    END {printf "%s %s %.2f\n", rps, p99, (n > 0 ? ticks * 1e6 / hz / n : 0)}' <<<"$out"
}

# Same bytes check, plain and gzip.
start_all
for s in $SERVERS; do
  for gzh in "" "Accept-Encoding: gzip"; do
    for path in /api/envelope /static.txt; do
      a=$(curl -s -H "$gzh" "http://127.0.0.1:${PORT[$s]}$path" | md5sum)
      b=$(curl -s -H "$gzh" "http://127.0.0.1:$NGPORT$path" | md5sum)
      [ "$path" = /static.txt ] && [ -n "$gzh" ] && continue  # nginx compresses no static file here
      [ "$a" = "$b" ] || { echo "$s: $path bodies differ (${gzh:-plain})"; exit 1; }
    done
  done
done

# scenario: name path gzip fresh(none|fresh|burst)
SCENARIOS=()
for c in $CONNS; do SCENARIOS+=("envelope:/api/envelope:plain:none:$c"); done
for c in $CONNS; do SCENARIOS+=("envelope-gzip-fresh:/api/envelope:gzip:fresh:$c"); done
for c in $CONNS; do SCENARIOS+=("envelope-gzip-burst:/api/envelope:gzip:burst:$c"); done
for c in $CONNS; do SCENARIOS+=("static-4k:/static.txt:plain:none:$c"); done

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $ROUNDS rounds of ${SECS} s per run"
RES=$WORK/results
: > "$RES"
for round in $(seq "$ROUNDS"); do
  for sc in "${SCENARIOS[@]}"; do
    IFS=: read -r name path gz fresh conns <<<"$sc"
    # The servers take turns within each scenario; which one goes first alternates by round.
    order="nginx $SERVERS"
    [ $((round % 2)) -eq 0 ] && order="$SERVERS nginx"
    for srv in $order; do
      if [ "$fresh" != none ]; then
        if [ "$srv" = nginx ]; then start_nginx; else start_ours "$srv"; fi
        if [ "$fresh" = burst ]; then
          wrk -t4 -c256 -d2s -H "Accept-Encoding: gzip" "http://127.0.0.1:${PORT[$srv]}$path" >/dev/null
        fi
      fi
      read -r rps p99 cpu <<<"$(measure "$srv" "$path" "$gz" "$conns" "$SECS")"
      echo "$name $conns $srv $round $rps $p99 $cpu" >> "$RES"
    done
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$RES" $SERVERS <<'PY'
import sys, statistics as st
res, servers = sys.argv[1], sys.argv[2:]
rows = {}
order = []
for line in open(res):
    name, conns, srv, rnd, rps, p99, cpu = line.split()
    key = (name, int(conns))
    if key not in rows:
        rows[key] = {}
        order.append(key)
    rows[key].setdefault(srv, []).append((float(rps), float(p99), float(cpu)))
med = lambda v: st.median(v)
hdr = f"{'scenario':<22}{'conns':>6}{'nginx rps':>11}{'p99 ms':>8}{'cpu us':>8}"
for s in servers:
    hdr += f" | {s+' rps':>10}{'ratio':>7}{'p99 ms':>8}{'ratio':>7}{'cpu us':>8}{'ratio':>7}"
print(hdr)
for key in order:
    r = rows[key]
    n = [med([x[i] for x in r['nginx']]) for i in range(3)]
    line = f"{key[0]:<22}{key[1]:>6}{n[0]:>11.0f}{n[1]:>8.2f}{n[2]:>8.1f}"
    for s in servers:
        o = [med([x[i] for x in r[s]]) for i in range(3)]
        line += (f" | {o[0]:>10.0f}{o[0]/n[0]:>7.2f}{o[1]:>8.2f}{o[1]/n[1]:>7.2f}"
                 f"{o[2]:>8.1f}{o[2]/n[2]:>7.2f}")
    print(line)
print("ratios are ours / nginx: throughput (higher is better), p99 and CPU per request (lower is better)")
PY
