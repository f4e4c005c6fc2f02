# Sourced by the benches' run-bench.sh scripts:
#   bench_run BUILD PROGRAM [TARGET...] -- [ARGS...]
# configures BUILD when it has no build files yet, builds PROGRAM's target and the TARGETs it
# needs beside it, starts the throwaway MariaDB and Redis servers unless ZORV_TEST_MYSQL_PORT
# says they already run, and runs BUILD/bench/PROGRAM with ARGS.
bench_run() {
  local build=$1 program=$2 root
  shift 2
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  local targets=("$(basename "$program")")
  while [ $# -gt 0 ] && [ "$1" != -- ]; do targets+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  ninja -C "$build" "${targets[@]}" >/dev/null
  if [ -z "${ZORV_TEST_MYSQL_PORT:-}" ]; then
    . "$root/scripts/test-servers.sh"
    start_test_servers >/dev/null
    trap stop_test_servers EXIT
  fi
  "$build/bench/$program" "$@"
}
