#!/usr/bin/env bash
# Builds the benchmarks and runs every one of them; each prints its figure beside a reference
# measured in the same run. Usage: scripts/bench.sh [--quick]
#   --quick   the load run for 5 s instead of 30 s (the others have no knob)
# Needs the reference tools: KEST_SETUP_BENCH=1 bash scripts/setup.sh (wrk, nginx, rclone).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-bench
args=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DKEST_BENCHMARKS=ON -DKEST_DESKTOP=OFF)
if command -v ccache >/dev/null; then
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=1
fi
cmake -S . -B "$build" "${args[@]}" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"

seconds=30
[ "${1:-}" = "--quick" ] && seconds=5

section() { printf '\n== %s\n' "$1"; }
section "sanitizer (bench_sanitize)"
"$build/kest-sync/bench/bench_sanitize" 2>&1 | grep -E 'MB/s|inputs'
section "push and pull through a folder store (bench_sync)"
"$build/kest-sync/bench/bench_sync" 2>&1 | grep -E ' ms '
section "flushed writes (bench_durable)"
"$build/kest-sync/bench/bench_durable" 2>&1 | grep -E 'ms|cost'
section "first push through the sync server (bench_server_sync)"
"$build/kest-sync/bench/bench_server_sync" 2>&1 | grep -E ' ms '
section "device-token check (bench_server_auth)"
"$build/kest-sync/bench/bench_server_auth" 2>&1 | grep -E '^BM_'
section "lease listings after 660 stale leases (bench_leases)"
"$build/kest-sync/bench/bench_leases" 2>&1 | grep -E '^BM_'
for b in "$build"/kest-sync/bench/bench_memory*; do
  [ -x "$b" ] || continue
  section "memory ($(basename "$b"))"
  "$b" 2>&1 | grep -vE '^(-|Benchmark|Run on|CPU|  L|Load Average|\*\*\*)'
done
section "sync server GET and a 1 GiB PUT (server_bench.sh)"
bash kest-sync/bench/server_bench.sh "$build"
section "load: 64 clients beside 1,000 slow ones for ${seconds} s (load_test)"
KEST_LOAD_SECONDS=$seconds KEST_LOAD_CLIENTS=64 KEST_LOAD_SLOW=1000 \
  "$build/kest-sync/server/load_test" 2>&1 | grep -E '^load:|FAILED'
if [ "$(id -u)" -eq 0 ] && command -v radosgw >/dev/null; then
  section "1 GiB streamed PUT and GET against a local S3 gateway (bench_objstore)"
  bash scripts/ceph-local.sh start "$build/engines/ceph"
  (set -a && . "$build/engines/ceph/env" && "$build/kest-sync/bench/bench_objstore") || true
  bash scripts/ceph-local.sh stop "$build/engines/ceph"
else
  section "bench_objstore skipped: needs root and Ceph (scripts/setup.sh)"
fi
