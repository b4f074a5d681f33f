#!/usr/bin/env bash
# Sets up this machine for Kest, builds it and starts Kest on this device.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DKEST_BENCHMARKS=OFF >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target kest-sync

home=${KEST_HOME:-$HOME/.kest}
mkdir -p "$home/bin"
install -m 0755 build/kest-sync/cli/kest-sync "$home/bin/kest-sync.new"
mv -f "$home/bin/kest-sync.new" "$home/bin/kest-sync"
"$home/bin/kest-sync" init
echo
echo "kest-sync is installed at $home/bin/kest-sync"
echo "link a folder:   $home/bin/kest-sync link --folder /path/to/project"
