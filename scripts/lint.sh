#!/usr/bin/env bash
# Checks formatting (clang-format) and runs the clang-tidy checks in .clang-tidy.
# Usage: scripts/lint.sh [--format-only | --tidy-only] [--tests]
#   --tests   also run clang-tidy over the test sources (slower, and not required to be clean)
# Needs a configured build for clang-tidy: KEST_BUILD_DIR (default build) must hold
# compile_commands.json; configure with `cmake -S . -B build -G Ninja` first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

do_format=1
do_tidy=1
tests=0
for a in "$@"; do
  case "$a" in
    --format-only) do_tidy=0 ;;
    --tidy-only) do_format=0 ;;
    --tests) tests=1 ;;
    *)
      echo "usage: scripts/lint.sh [--format-only | --tidy-only] [--tests]" >&2
      exit 2
      ;;
  esac
done
build=${KEST_BUILD_DIR:-build}
jobs=$(nproc 2>/dev/null || echo 2)
status=0

if [ "$do_format" = 1 ]; then
  echo "== clang-format"
  if ! find kest-sync desktop -name node_modules -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z |
    xargs -0 clang-format --dry-run --Werror; then
    echo "clang-format: files above need clang-format -i" >&2
    status=1
  fi
fi
node desktop/ui/scripts/check-imports.mjs || status=1  # the page's app → features → shared rule

if [ "$do_tidy" = 1 ]; then
  echo "== clang-tidy"
  if [ ! -f "$build/compile_commands.json" ]; then
    echo "clang-tidy: $build/compile_commands.json missing; configure the build first" >&2
    exit 1
  fi
  # Sources that the build compiles; benchmarks only when the build has them.
  files=()
  while IFS= read -r f; do
    if [ "$tests" = 0 ] && [[ "$f" == */tests/* ]]; then continue; fi
    # Benchmarks seed their data with fixed values and run reference tools through the shell on
    # purpose, which the cert checks flag; they are measuring code, not the product.
    if [[ "$f" == kest-sync/bench/* ]]; then continue; fi
    grep -qF "\"file\": \"$root/$f\"" "$build/compile_commands.json" || continue
    files+=("$root/$f")
  done < <(find kest-sync desktop -name '*.cpp' | sort)
  echo "clang-tidy: ${#files[@]} files, $jobs jobs"
  start=$(date +%s)
  # clang 14 with GCC's standard library does not announce coroutine support to Boost.Asio, which
  # the build's compiler (GCC) has; without these the HTTP server's coroutines do not parse.
  extra=(-extra-arg=-DBOOST_ASIO_HAS_CO_AWAIT=1 -extra-arg=-DBOOST_ASIO_HAS_STD_COROUTINE=1)
  runner=$(command -v run-clang-tidy || true)
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  rc=0
  if [ -n "$runner" ]; then
    # run-clang-tidy takes regexes; each file is matched exactly.
    regexes=()
    for f in "${files[@]}"; do
      regexes+=("^$(printf '%s' "$f" | sed 's/[][\.*^$?+(){}|]/\\&/g')\$")
    done
    "$runner" -quiet -j "$jobs" -p "$build" "${extra[@]}" "${regexes[@]}" >"$log" 2>&1 || rc=$?
  else
    printf '%s\0' "${files[@]}" |
      xargs -0 -n 1 -P "$jobs" clang-tidy --quiet -p "$build" "${extra[@]}" >"$log" 2>&1 || rc=$?
  fi
  # Only the findings: no colours, no per-file command lines or warning counts.
  sed 's/\x1b\[[0-9;]*m//g' "$log" |
    grep -v -e '^clang-tidy' -e '^Running clang-tidy' -e 'warnings\? generated\.$' \
      -e '^Suppressed [0-9]* warnings' -e '^Use -header-filter' -e '^[0-9]* warnings\? treated as' || true
  if [ "$rc" != 0 ]; then status=1; fi
  echo "clang-tidy: $(($(date +%s) - start))s"
fi

exit "$status"
