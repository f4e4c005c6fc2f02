#!/usr/bin/env bash
# Live-sync load: N = 10, 100 and 500 devices in one room, each moving its own object 20 times
# a second for 20 seconds, one run each, against a server process started by the tool (or the
# server at --url, started separately, e.g. the real binary with its real configuration).
#   bench/sync_load/run.sh [build dir, default ./build of the checkout] [extra sync_load options]
# Goals at N=500: no lost update, p99 change->arrival <= 250 ms, server CPU per 1,000 applied
# messages <= 1.5x the raw floor below.
# Then the same N=500 traffic twice more with nothing applied, for the floor under the CPU
# figure: through the WebSocket stack alone (--floor) and through a plain epoll loop
# (--raw-floor, the kernel's part); both send the scene the live server holds by the end of
# its run, and always run in a server of the tool's own. Last, the N=500 CPU figure as ratios
# to both floors, all measured in this run.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SRC/build}
shift || true
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$BUILD" sync_load >/dev/null
args=("$@")
floor_args=()  # the same options without --url
for ((i = 0; i < ${#args[@]}; i++)); do
  if [ "${args[i]}" = --url ]; then i=$((i + 1)); continue; fi
  floor_args+=("${args[i]}")
done
out=$(mktemp)
trap 'rm -f "$out"' EXIT
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for n in 10 100 500; do
  "$BUILD/bench/sync_load/sync_load" --devices "$n" --rate 20 --seconds 20 "${args[@]}" | tee -a "$out" || true
  echo
done
for floor in --floor --raw-floor; do
  "$BUILD/bench/sync_load/sync_load" --devices 500 --rate 20 --seconds 20 "$floor" "${floor_args[@]}" |
    tee -a "$out" || true
  echo
done
echo "machine at the end: load average $(cut -d' ' -f1-3 /proc/loadavg)"
# cpu_ms_per_1000 of the N=500 live run against each floor's.
awk '
  function cpu(line,   m) { match(line, /cpu_ms_per_1000=[0-9.]+/); return substr(line, RSTART + 16, RLENGTH - 16) + 0 }
  /^RESULT devices=500 / { live = cpu($0) }
  /^FLOOR devices=500 / { floor = cpu($0) }
  /^RAWFLOOR devices=500 / { raw = cpu($0) }
  END {
    if (live > 0 && floor > 0) printf "N=500 live / WebSocket-stack floor: %.2fx (%.2f / %.2f ms per 1,000 messages)\n", live / floor, live, floor
    else print "N=500 live / WebSocket-stack floor: not measured"
    if (live > 0 && raw > 0) printf "N=500 live / raw floor:             %.2fx (%.2f / %.2f ms per 1,000 messages)\n", live / raw, live, raw
    else print "N=500 live / raw floor: not measured"
  }' "$out"
