#!/usr/bin/env bash
# Runs the library download load tool against throwaway test servers:
#   bench/library/run-bench.sh [build-dir] [bench_library options...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$root/bench/run-with-servers.sh"
build=${1:-$root/build}
shift || true
bench_run "$build" library/bench_library ambry-local -- "$@"
