#!/bin/sh
# Builds and runs the download load tool against the test MariaDB (started here when the
# ZORV_TEST_MYSQL_* variables are not set), a fake Ambry and nginx (Debian package nginx).
# Usage: bench/download/run-bench.sh [build-dir] [--mib N] [--clients N] [--rounds N]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
[ $# -gt 0 ] && shift
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" bench_download >/dev/null
if [ -z "${ZORV_TEST_MYSQL_PORT:-}" ]; then
  . "$root/scripts/test-servers.sh"
  start_test_servers >/dev/null
  trap stop_test_servers EXIT
fi
"$build/bench/download/bench_download" "$@"
