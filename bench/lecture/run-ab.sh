#!/usr/bin/env bash
# Interleaved runs of the lecture load tool of two builds on the same test servers:
#   bench/lecture/run-ab.sh BASE-BUILD [build-dir] [runs] [bench_lecture options...]
# BASE-BUILD is another build (e.g. of the starting commit) whose bench/lecture/bench_lecture,
# brellmox and ambry-local are used as they are (it is never built here); build-dir (default
# ./build) is built. Each run starts both tools once, in alternating order, and prints their
# "product / baseline" lines with the load. Before every start the file-store and lecture
# tables of the throwaway database are emptied: the blob folder of a run goes with it, so the
# block rows of an earlier run would name blobs that are no longer there.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
base=${1:?usage: run-ab.sh BASE-BUILD [build-dir] [runs] [bench_lecture options...]}
build=${2:-$root/build}
runs=${3:-3}
shift $(($# < 3 ? $# : 3))
for b in "$base" "$build"; do
  [ "$b" = "$base" ] || ninja -C "$b" bench_lecture ambry-local brellmox >/dev/null
  [ -x "$b/bench/lecture/bench_lecture" ] || { echo "no $b/bench/lecture/bench_lecture" >&2; exit 2; }
done
. "$root/scripts/test-servers.sh"
start_test_servers >/dev/null
trap stop_test_servers EXIT

empty_tables() {
  zorv_mariadb_client "$ZORV_TEST_MYSQL_SOCKET" "$ZORV_TEST_MYSQL_DB" -e "
    delete from oss_block_meta; delete from oss_file_blocks; delete from oss_file_meta;
    delete from biz_file_journal; delete from srv_picture; delete from srv_picture_store;
    delete from upd_file_progress; delete from lecture_submit_local;
    delete from lecture_content_local; delete from biz_lecture_meta;"
}

one() {  # label build [options]
  local label=$1 b=$2 out
  shift 2
  empty_tables
  out=$("$b/bench/lecture/bench_lecture" "$@" 2>/dev/null) || true
  printf '%s\n' "$out" | sed -n "s/^/$label: /p" | grep -E 'round|product' || echo "$label: failed"
  echo "$label: load $(uptime | sed 's/.*load average: //')"
}

for ((i = 1; i <= runs; ++i)); do
  echo "run $i"
  if ((i % 2)); then
    one base "$base" "$@"
    one this "$build" "$@"
  else
    one this "$build" "$@"
    one base "$base" "$@"
  fi
done
