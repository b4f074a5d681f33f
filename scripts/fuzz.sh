#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz and runs each for a while on a copy of
# its seed corpus. Fails when a target crashes, leaks or trips a sanitizer.
# Usage: scripts/fuzz.sh [--seconds N] [target...]   (N per target, 20 unless given)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --seconds=*) seconds="${1#*=}"; shift ;;
    -h|--help) sed -n 2,4p "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done

build=build-fuzz
cmake_args=(-G Ninja -DKEST_FUZZ=ON -DKEST_BENCHMARKS=OFF -DKEST_DESKTOP=OFF -DCMAKE_BUILD_TYPE=None
            -DCMAKE_CXX_COMPILER=clang++ "-DCMAKE_CXX_FLAGS=-O1 -gline-tables-only")
if command -v ccache >/dev/null; then
  cmake_args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=1
fi
cmake -S . -B "$build" "${cmake_args[@]}" >/dev/null
cmake --build "$build" --target kest_fuzz -j "$(nproc 2>/dev/null || echo 2)"

if [ ${#targets[@]} -eq 0 ]; then
  for d in kest-sync/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for t in "${targets[@]}"; do
  # The seeds stay as they are in the tree; what the run finds goes into the build's copy.
  corpus="$build/corpus/$t"
  mkdir -p "$corpus" "$build/crashes/$t"
  cp -n kest-sync/fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  opts=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1
        -artifact_prefix="$build/crashes/$t/")
  # The HTTP targets keep a server running on threads of its own across inputs.
  case "$t" in http_*) opts+=(-detect_leaks=0 -max_len=65536) ;; esac
  echo "== fuzz_$t for ${seconds}s"
  if ! "$build/kest-sync/fuzz/fuzz_$t" "${opts[@]}" "$corpus" >"$build/fuzz_$t.log" 2>&1; then
    tail -n 60 "$build/fuzz_$t.log"
    failed+=("$t")
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$build/fuzz_$t.log" || true
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: crashed: ${failed[*]} (inputs under $build/crashes/)" >&2
  exit 1
fi
echo "fuzz: no crash in ${#targets[@]} targets"
