#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libboost-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libsimdjson-dev
  libutf8proc-dev libsqlite3-dev libgtest-dev libgmock-dev libbenchmark-dev libsodium-dev
  libstemmer-dev
  clang clang-format clang-tidy ccache rsync curl minisign
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth
  chromium
  ceph-mon ceph-osd radosgw ceph-common postgresql libpq-dev
)
# The desktop page is built with Node.js and npm; Debian's serve when none is installed.
if ! command -v node >/dev/null; then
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
