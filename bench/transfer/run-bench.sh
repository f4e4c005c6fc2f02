#!/usr/bin/env bash
# Runs the transfer load tool against throwaway test servers:
#   bench/transfer/run-bench.sh [build-dir] [bench_transfer options...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$root/bench/run-with-servers.sh"
build=${1:-$root/build}
shift || true
bench_run "$build" transfer/bench_transfer -- "$@"
