#!/usr/bin/env bash
# Builds Kest and runs every test. Usage: scripts/test.sh [--sanitize]
#   --sanitize   build with AddressSanitizer + UndefinedBehaviorSanitizer into build-asan
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
cmake_args=(-G Ninja -DKEST_WERROR=ON)
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  cmake_args+=(-DKEST_SANITIZE=ON -DKEST_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug)
fi
jobs=$(nproc 2>/dev/null || echo 2)
# ccache, where present, keyed on paths relative to the tree so every clone shares its entries.
if command -v ccache >/dev/null; then
  cmake_args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=1
fi

cmake -S . -B "$build" "${cmake_args[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest_args=()
# The page's tests (label "ui") exercise TypeScript in a browser; the sanitizers have nothing to
# watch there, so the sanitized run leaves them to the normal one.
[ "$build" = build-asan ] && ctest_args+=(-LE ui)
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 "${ctest_args[@]}"
