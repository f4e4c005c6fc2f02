#!/usr/bin/env bash
# Runs the device-fleet load tool against throwaway test servers:
#   bench/device_fleet/run-bench.sh [build-dir] [bench_device_fleet options...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$root/bench/run-with-servers.sh"
build=${1:-$root/build}
shift || true
bench_run "$build" device_fleet/bench_device_fleet fake-portal -- "$@"
