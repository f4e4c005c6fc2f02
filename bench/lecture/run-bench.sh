#!/usr/bin/env bash
# Runs the lecture load tool against throwaway test servers:
#   bench/lecture/run-bench.sh [build-dir] [bench_lecture options...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$root/bench/run-with-servers.sh"
build=${1:-$root/build}
shift || true
bench_run "$build" lecture/bench_lecture ambry-local brellmox -- "$@"
