#!/bin/sh
# Builds and runs the utils benchmark, then reports block hashing against one core of
# `openssl speed` (SHA-1 and SHA-256 on 4 MiB buffers, combined as 1/(1/a + 1/b): the rate of
# doing both, one after the other) and JsonEncode against nlohmann's dump of the same document.
# Usage: bench/utils/run-bench.sh [build-dir]   (default: build)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ninja -C "$build" bench_utils >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; exit 1; }

rate() {  # bytes per second of one openssl digest on 4 MiB buffers, single process
  openssl speed -bytes 4194304 -seconds 3 -evp "$1" 2>/dev/null |
    awk -v alg="$1" '$1 == alg { v = $NF; sub(/k$/, "", v); print v * 1000 }'
}
sha1=$(rate sha1)
sha256=$(rate sha256)
"$build/bench/utils/bench_utils" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$tmp/bench.json"

python3 - "$tmp/bench.json" "$sha1" "$sha256" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
def get(prefix):
    for name, b in runs.items():
        if name.startswith(prefix):
            return b
    raise SystemExit("missing benchmark " + prefix)
sha1, sha256 = float(sys.argv[2]), float(sys.argv[3])
combined = 1 / (1 / sha1 + 1 / sha256)
hashing = get("BM_CalcBlockHash/")["bytes_per_second"]
mib = 1 << 20
print(f"openssl sha1 {sha1 / mib:.0f} MiB/s, sha256 {sha256 / mib:.0f} MiB/s, combined {combined / mib:.0f} MiB/s")
print(f"CalcBlockHash (4 MiB blocks) {hashing / mib:.0f} MiB/s: ratio {hashing / combined:.3f} (goal >= 0.9)")
ours, theirs = get("BM_JsonEncode/"), get("BM_NlohmannDump/")
to_ms = lambda b: b["real_time"] * {"ms": 1, "us": 1e-3, "ns": 1e-6, "s": 1e3}[b["time_unit"]]
print(f"JsonEncode 5000 scene records {to_ms(ours):.2f} ms vs nlohmann dump {to_ms(theirs):.2f} ms: "
      f"{to_ms(theirs) / to_ms(ours):.2f}x faster")
op, tp = get("BM_JsonEncodePretty/"), get("BM_NlohmannDumpPretty/")
print(f"  indented: {to_ms(op):.2f} ms vs dump(4) {to_ms(tp):.2f} ms: {to_ms(tp) / to_ms(op):.2f}x faster")
PY
