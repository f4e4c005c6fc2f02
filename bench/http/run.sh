#!/usr/bin/env bash
# HTTP load comparison: wrk (64 connections) against bench_http_server (the main server's
# middleware chain) and nginx serving the same bytes, in one run on this machine.
# Scenarios: the envelope JSON route with and without gzip, and a static file from "public".
# Output: requests/s and p99 latency of both, and their ratios (ours / nginx).
#   bench/http/run.sh [build dir, default ./build of the checkout] [seconds per scenario, default 8]
# Needs the Debian packages wrk and nginx.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SRC/build}
SECS=${2:-8}
command -v wrk >/dev/null || { echo "wrk missing (apt-get install wrk)"; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "nginx missing (apt-get install nginx)"; exit 1; }

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$BUILD" bench_http_server >/dev/null

WORK=$(mktemp -d)
chmod 755 "$WORK"  # nginx workers may run as another user
cleanup() {
  [ -n "${OURS_PID:-}" ] && kill "$OURS_PID" 2>/dev/null || true
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  sleep 0.2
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
      gzip on; gzip_types *; gzip_min_length 0; gzip_vary on;
      return 200 '$ENVELOPE_NGX';
    }
  }
}
NGX
"$NGINX" -p "$WORK/ng" -c "$WORK/ng/nginx.conf" -g 'daemon on;' 2>"$WORK/ng/start.err" || { cat "$WORK/ng/start.err"; exit 1; }

(cd "$WORK" && exec "$BUILD/bench/http/bench_http_server" 127.0.0.1:0 >/dev/null 2>"$WORK/ours.err") &
OURS_PID=$!
for _ in $(seq 50); do grep -q '^port ' "$WORK/ours.err" 2>/dev/null && break; sleep 0.1; done
OURPORT=$(awk '/^port /{print $2}' "$WORK/ours.err")
[ -n "$OURPORT" ] || { echo "bench server did not start"; cat "$WORK/ours.err"; exit 1; }

# Same bytes check.
a=$(curl -s "http://127.0.0.1:$OURPORT/api/envelope" | md5sum); b=$(curl -s "http://127.0.0.1:$NGPORT/api/envelope" | md5sum)
[ "$a" = "$b" ] || { echo "envelope bodies differ"; exit 1; }
a=$(curl -s "http://127.0.0.1:$OURPORT/static.txt" | md5sum); b=$(curl -s "http://127.0.0.1:$NGPORT/static.txt" | md5sum)
[ "$a" = "$b" ] || { echo "static bodies differ"; exit 1; }

# wrk output -> "rps p99_ms"
measure() {
  local port=$1 path=$2 gz=$3 out
  local hdr=()
  [ "$gz" = gzip ] && hdr=(-H "Accept-Encoding: gzip")
  out=$(wrk -t4 -c64 -d"${SECS}s" --latency "${hdr[@]}" "http://127.0.0.1:$port$path")
  local rps p99
  rps=$(awk '/^Requests\/sec:/{print $2}' <<<"$out")
  p99=$(awk '$1=="99%"{v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

printf '%-22s %12s %12s %10s %10s %10s %10s\n' scenario ours_rps nginx_rps rps_ratio ours_p99ms ngx_p99ms p99_ratio
for sc in "envelope:/api/envelope:plain" "envelope-gzip:/api/envelope:gzip" "static:/static.txt:plain" "static-gzip-asked:/static.txt:gzip"; do
  IFS=: read -r name path gz <<<"$sc"
  read -r orps op99 <<<"$(measure "$OURPORT" "$path" "$gz")"
  read -r nrps np99 <<<"$(measure "$NGPORT" "$path" "$gz")"
  awk -v n="$name" -v a="$orps" -v b="$nrps" -v c="$op99" -v d="$np99" \
    'BEGIN{printf "%-22s %12.0f %12.0f %10.2f %10.3f %10.3f %10.2f\n", n, a, b, a/b, c, d, c/d}'
done
