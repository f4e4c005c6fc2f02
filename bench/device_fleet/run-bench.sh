#!/usr/bin/env bash
# Runs the device-fleet load tool against throwaway test servers:
#   bench/device_fleet/run-bench.sh [build-dir] [bench_device_fleet options...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
shift || true
ninja -C "$build" bench_device_fleet fake-portal >/dev/null
. "$root/scripts/test-servers.sh"
start_test_servers >/dev/null
trap stop_test_servers EXIT
"$build/bench/device_fleet/bench_device_fleet" "$@"
