#!/usr/bin/env bash
# Builds and runs the download load tool against the test MariaDB (started here when the
# ZORV_TEST_MYSQL_* variables are not set), a fake Ambry and nginx (Debian package nginx).
# Usage: bench/download/run-bench.sh [build-dir] [--mib N] [--clients N] [--rounds N]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$root/bench/run-with-servers.sh"
build=${1:-$root/build}
shift || true
bench_run "$build" download/bench_download -- "$@"
