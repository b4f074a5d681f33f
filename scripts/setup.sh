#!/usr/bin/env bash
# Installs the Debian packages one use of this repository needs. Safe to run again: apt-get
# skips what is already installed.
#
#   bash scripts/setup.sh cli       the command line kest-sync: build and run (scripts/start.sh)
#   bash scripts/setup.sh desktop   the command line and the desktop host kest-desktop
#   bash scripts/setup.sh ci        everything the tests, checks and benchmarks need (the default)
set -euo pipefail

profile=${1:-ci}

# The command line: compiler, CMake, the libraries kest-sync links, and openssl/curl that
# scripts/start.sh uses for certificates and health checks.
cli=(
  build-essential cmake ninja-build pkg-config ca-certificates openssl curl
  libboost-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libsimdjson-dev
  libutf8proc-dev libsqlite3-dev libsodium-dev libpq-dev libgtest-dev libgmock-dev
  libstemmer-dev
)
# The desktop host: GTK and WebKitGTK; its page is built with Node.js and npm.
desktop=(libgtk-3-dev libwebkit2gtk-4.1-dev)
# Tests, checks and benchmarks: a virtual display and chromium for the page's browser tests, the
# local S3 store and PostgreSQL, clang's tools and fuzzer, ccache, minisign for releases.
ci=(
  git libbenchmark-dev clang clang-format clang-tidy ccache rsync minisign
  xvfb xauth chromium
  ceph-mon ceph-osd radosgw ceph-common postgresql
)

case "$profile" in
  cli) packages=("${cli[@]}") ;;
  desktop) packages=("${cli[@]}" "${desktop[@]}") ;;
  ci) packages=("${cli[@]}" "${desktop[@]}" "${ci[@]}") ;;
  *)
    echo "usage: bash scripts/setup.sh [cli|desktop|ci]" >&2
    exit 2
    ;;
esac
# Debian's Node.js and npm serve when none is installed.
if [ "$profile" != cli ] && ! command -v node >/dev/null; then
  packages+=(nodejs npm)
fi
if [ "${KEST_SETUP_BENCH:-0}" = 1 ]; then
  packages+=(wrk nginx rclone)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
