#!/usr/bin/env bash
# Runs the transfer load tool against throwaway test servers:
#   bench/transfer/run-bench.sh [build-dir] [bench_transfer options...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
shift || true
ninja -C "$build" bench_transfer >/dev/null
. "$root/scripts/test-servers.sh"
start_test_servers >/dev/null
trap stop_test_servers EXIT
"$build/bench/transfer/bench_transfer" "$@"
