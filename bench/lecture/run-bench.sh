#!/usr/bin/env bash
# Runs the lecture load tool against throwaway test servers:
#   bench/lecture/run-bench.sh [build-dir] [bench_lecture options...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
shift || true
ninja -C "$build" bench_lecture ambry-local brellmox >/dev/null
. "$root/scripts/test-servers.sh"
start_test_servers >/dev/null
trap stop_test_servers EXIT
"$build/bench/lecture/bench_lecture" "$@"
