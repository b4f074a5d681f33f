#!/usr/bin/env bash
# Sets up and starts Kest on this machine with nothing outside it: builds kest-sync, runs a sync
# server on loopback with its store under the home, enrols this device with a pairing code from
# that server and starts the device's daemon against it. Running it again reuses what exists.
#
# Environment: KEST_HOME (default ~/.kest); KEST_SERVER (default http://127.0.0.1:8470, the
# build's default server; must be a loopback http URL); KEST_START_BIN (an already built kest-sync
# to use instead of building).
set -euo pipefail
cd "$(dirname "$0")/.."

home=${KEST_HOME:-$HOME/.kest}
server=${KEST_SERVER:-http://127.0.0.1:8470}
server=${server%/}
addr=${server#http://}
case "$server" in
  http://127.0.0.1:* | http://localhost:*) ;;
  *) echo "start.sh: KEST_SERVER must be a loopback http URL (got $server)" >&2; exit 1 ;;
esac

# 1. Build and install the binary (only replaced when its bytes changed).
if [ -n "${KEST_START_BIN:-}" ]; then
  built=$KEST_START_BIN
else
  bash scripts/setup.sh
  cmake -S . -B build -G Ninja -DKEST_BENCHMARKS=OFF "-DKEST_DEFAULT_SERVER=$server" >/dev/null
  cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target kest-sync
  built=build/kest-sync/cli/kest-sync
fi
mkdir -p "$home/bin"
bin=$home/bin/kest-sync
changed=0
if ! cmp -s "$built" "$bin"; then
  install -m 0755 "$built" "$bin.new"
  mv -f "$bin.new" "$bin"
  changed=1
fi
export KEST_HOME=$home KEST_SERVER=$server
"$bin" init >/dev/null

# Whether a user service manager runs; without one the processes are started with nohup.
use_systemd=0
if command -v systemctl >/dev/null 2>&1 && systemctl --user show-environment >/dev/null 2>&1; then
  use_systemd=1
else
  echo "no systemd user manager here: the server and the daemon run in the background (nohup)"
fi

# The pid recorded in file when that process still runs this kest-sync (or the copy it replaced).
live_pid() {
  local pid exe real
  pid=$(sed -n 's/^[^0-9]*\([0-9][0-9]*\).*/\1/p' "$1" 2>/dev/null | head -n 1)
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
  real=$(readlink -f "$bin")
  [ "$exe" = "$real" ] || [ "$exe" = "$real (deleted)" ] || return 1
  echo "$pid"
}

# 2. The sync server: admin token made once, kept in a 0600 file.
env_file=$home/serve.env
if [ ! -s "$env_file" ]; then
  (umask 077 && printf 'KEST_SERVE_TOKEN=%s\n' "$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')" \
    >"$env_file.tmp" && mv -f "$env_file.tmp" "$env_file")
fi
chmod 600 "$env_file"
admin_token=$(sed -n 's/^KEST_SERVE_TOKEN=//p' "$env_file")

server_up() { curl -fsS -m 2 "$server/v0/health" >/dev/null 2>&1; }

if [ "$use_systemd" = 1 ]; then
  unit_dir=${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user
  mkdir -p "$unit_dir"
  cat >"$unit_dir/kest-sync-serve.service.tmp" <<EOF
[Unit]
Description=Kest sync server (loopback)

[Service]
ExecStart="$bin" serve --addr $addr --store "$home/serve-store"
EnvironmentFile=$env_file
Environment="KEST_HOME=$home"
Restart=always
RestartSec=2
StandardOutput=append:$home/serve.log
StandardError=append:$home/serve.log

[Install]
WantedBy=default.target
EOF
  mv -f "$unit_dir/kest-sync-serve.service.tmp" "$unit_dir/kest-sync-serve.service"
  systemctl --user daemon-reload
  systemctl --user enable kest-sync-serve.service >/dev/null 2>&1
  if [ "$changed" = 1 ] || ! server_up; then systemctl --user restart kest-sync-serve.service; fi
elif ! server_up || { [ "$changed" = 1 ] && [ -n "$(live_pid "$home/serve.pid")" ]; }; then
  if pid=$(live_pid "$home/serve.pid"); then kill "$pid"; sleep 0.5; fi
  (
    set -a
    . "$env_file"
    exec nohup "$bin" serve --addr "$addr" --store "$home/serve-store" </dev/null >>"$home/serve.log" 2>&1
  ) &
  echo $! >"$home/serve.pid"
fi
for _ in $(seq 1 50); do server_up && break; sleep 0.2; done
if ! server_up; then
  echo "start.sh: the sync server did not come up at $server; see $home/serve.log" >&2
  exit 1
fi

# 3. Enrol this device once, with a pairing code minted by the admin.
if [ ! -s "$home/token" ]; then
  answer=$(curl -fsS -m 10 -X POST -H "Authorization: Bearer $admin_token" \
    -H 'Content-Type: application/json' -d '{"ttl":600}' "$server/v0/pairing")
  code=$(printf '%s' "$answer" | sed -n 's/.*"code":"\([^"]*\)".*/\1/p')
  if [ -z "$code" ]; then
    echo "start.sh: the server gave no pairing code" >&2
    exit 1
  fi
  "$bin" enroll --code "$code" --server "$server"
fi

# 4. The daemon against that server.
daemon_alive() { [ -n "$(live_pid "$home/daemon.json")" ]; }
if [ "$use_systemd" = 1 ]; then
  "$bin" daemon --install-agent --server "$server"
elif [ "$changed" = 1 ] || ! daemon_alive; then
  if pid=$(live_pid "$home/daemon.json"); then kill "$pid"; sleep 0.5; fi
  nohup "$bin" daemon --server "$server" </dev/null >>"$home/daemon.out.log" \
    2>>"$home/daemon.err.log" &
fi
for _ in $(seq 1 50); do daemon_alive && break; sleep 0.2; done
if ! daemon_alive; then
  echo "start.sh: the daemon did not start; see $home/daemon.err.log" >&2
  exit 1
fi
port=$(sed -n 's/.*"port": *\([0-9]*\).*/\1/p' "$home/daemon.json")

cat <<EOF

Kest runs on this machine.
  sync server  $server  (store $home/serve-store, admin token in $env_file)
  daemon       http://127.0.0.1:$port  (coordinates and token in $home/daemon.json)

Add a folder whose chats should sync:
  $bin add-folder /path/to/folder
Status:
  $bin status
  or GET http://127.0.0.1:$port/v0/status with the token from $home/daemon.json
Logs: $home/daemon.err.log, $home/serve.log
EOF
