#!/usr/bin/env bash
# Runs the library download load tool against throwaway test servers:
#   bench/library/run-bench.sh [build-dir] [bench_library options...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
shift || true
ninja -C "$build" bench_library ambry-local >/dev/null
. "$root/scripts/test-servers.sh"
start_test_servers >/dev/null
trap stop_test_servers EXIT
"$build/bench/library/bench_library" "$@"
