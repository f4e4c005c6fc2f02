#!/usr/bin/env bash
# One command: throwaway MariaDB (scripts/test-servers.sh), the SQL load tool, servers stopped.
#   bench/sql/run.sh [threads=32] [seconds=3]   (ZORV_BUILD_DIR: build folder, default build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZORV_BUILD_DIR:-$root/build}
[ -x "$build/bench/sql/sql_bench" ] || cmake --build "$build" --target sql_bench
. "$root/scripts/test-servers.sh"
start_test_servers
trap stop_test_servers EXIT
"$build/bench/sql/sql_bench" "$@"
