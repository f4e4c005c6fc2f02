#!/usr/bin/env bash
# Live-sync load: N = 10, 100 and 500 devices in one room, each moving its own object 20 times
# a second for 20 seconds, one run each, against a server process started by the tool.
#   bench/sync_load/run.sh [build dir, default ./build of the checkout] [extra sync_load options]
# Goals at N=500: no lost update, p99 change->arrival <= 250 ms, <= 20 KB RSS per device,
# <= 5 ms server CPU per 1,000 applied messages.
# Then the same N=500 traffic twice more with nothing applied, for the floor under the CPU
# figure: through the WebSocket stack alone (--floor) and through a plain epoll loop
# (--raw-floor, the kernel's part).
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SRC/build}
shift || true
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$BUILD" sync_load >/dev/null
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for n in 10 100 500; do
  "$BUILD/bench/sync_load/sync_load" --devices "$n" --rate 20 --seconds 20 "$@" || true
  echo
done
for floor in --floor --raw-floor; do
  "$BUILD/bench/sync_load/sync_load" --devices 500 --rate 20 --seconds 20 "$floor" "$@" || true
  echo
done
