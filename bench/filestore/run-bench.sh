#!/usr/bin/env bash
# Builds and runs the file-store load tool against the test MariaDB (started here when the
# ZORV_TEST_MYSQL_* variables are not set) and a fake Ambry.
# Usage: bench/filestore/run-bench.sh [build-dir] [--mib N] [--workers 4,8]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$root/bench/run-with-servers.sh"
build=${1:-$root/build}
shift || true
bench_run "$build" filestore/bench_filestore -- "$@"
