#!/usr/bin/env bash
# Sets up and starts Kest on this machine. Three ways to run it:
#
#   bash scripts/start.sh
#       One computer: builds kest-sync, runs a sync server on loopback with its store under the
#       home, enrols this device with a pairing code from that server, starts the daemon.
#   KEST_LISTEN=0.0.0.0:8470 bash scripts/start.sh
#       The first of several computers: the same, but the server listens on KEST_LISTEN over HTTPS
#       with a self-signed certificate made once; prints the certificate's fingerprint, a pairing
#       string and the exact command for the second machine.
#   KEST_SERVER=https://host:8470 KEST_PAIRING=<pairing string> KEST_FINGERPRINT=<fingerprint> \
#     bash scripts/start.sh
#       Another computer: builds kest-sync, enrols with the pairing string (trusting the server's
#       certificate only when its fingerprint matches, or KEST_CA_FILE) and starts only the daemon.
#       Run again with a new pairing string, it enrols a device the server revoked as a new one.
#
# Only what the command line needs is installed (scripts/setup.sh cli). Every run writes the
# assistant's hooks (kest-sync install-hooks) and links kest-sync into ~/.local/bin. Running it
# again reuses what exists. Environment: KEST_HOME (default ~/.kest); KEST_SERVER (the server's
# URL; default http://127.0.0.1:8470, or https://<this host>:<port> with KEST_LISTEN);
# KEST_START_BIN (an already built kest-sync to use instead of building).
#
# Pairing strings and tokens reach kest-sync on its standard input or in its environment, never
# as arguments: `ps` shows arguments to every user of the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
# Everything written here may hold a token: readable by this user only.
umask 077

die() {
  echo "start.sh: $*" >&2
  exit 1
}

home=${KEST_HOME:-$HOME/.kest}
listen=${KEST_LISTEN:-}
pairing=${KEST_PAIRING:-}
role=serve
[ -n "$pairing" ] && role=join
[ "$role" = join ] && [ -n "$listen" ] && die "KEST_PAIRING joins another server; KEST_LISTEN serves one: give one of them"

port_of() { local hp=${1##*:}; echo "${hp%%/*}"; }
if [ "$role" = join ]; then
  server=${KEST_SERVER:-}
  [ -n "$server" ] || die "KEST_PAIRING needs KEST_SERVER, the first machine's server (https://host:8470)"
  case "$server" in
    https://*) ;;
    http://*)
      [ -z "${KEST_FINGERPRINT:-}${KEST_CA_FILE:-}" ] ||
        die "KEST_FINGERPRINT and KEST_CA_FILE check an https server, but KEST_SERVER is $server: use the https:// address the first machine printed"
      hp=${server#http://}
      hp=${hp%%/*}
      case "$hp" in
        127.* | localhost | localhost:* | "[::1]"*) ;;
        *) die "KEST_SERVER $server is plain http to another machine: the pairing string would cross the network readable by anyone on the way. Use the https:// address the first machine printed" ;;
      esac
      ;;
    *) die "KEST_SERVER must begin with https:// (got $server)" ;;
  esac
elif [ -n "$listen" ]; then
  server=${KEST_SERVER:-https://$(hostname -f 2>/dev/null || hostname):$(port_of "$listen")}
else
  server=${KEST_SERVER:-http://127.0.0.1:8470}
fi
server=${server%/}
case "$role:$listen:$server" in
  join:*) ;;
  serve::http://127.0.0.1:* | serve::http://localhost:*) ;;
  serve::*) die "KEST_SERVER must be a loopback http URL without KEST_LISTEN (got $server)" ;;
  serve:?*:https://*) ;;
  *) die "with KEST_LISTEN the server is reached over https (got $server)" ;;
esac
mkdir -p "$home"
chmod 700 "$home"

# 1. Build and install the binary (only replaced when its bytes changed).
if [ -n "${KEST_START_BIN:-}" ]; then
  built=$KEST_START_BIN
else
  bash scripts/setup.sh cli
  cmake -S . -B build -G Ninja -DKEST_BENCHMARKS=OFF -DKEST_DESKTOP=OFF \
    "-DKEST_DEFAULT_SERVER=$server" >/dev/null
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
# Logs that capture the daemon's or the server's output: this user's only, also when they exist.
for log in serve.log daemon.out.log daemon.err.log; do
  [ -e "$home/$log" ] && chmod 600 "$home/$log"
done

# Whether a user service manager runs; without one the processes are started with nohup.
use_systemd=0
if command -v systemctl >/dev/null 2>&1 && systemctl --user show-environment >/dev/null 2>&1; then
  use_systemd=1
else
  echo "no systemd user manager here: the processes run in the background (nohup)"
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

fingerprint() { openssl x509 -in "$1" -noout -fingerprint -sha256 | sed 's/^.*=//'; }
same_fingerprint() {
  [ "$(echo "$1" | tr -d ':' | tr '[:lower:]' '[:upper:]')" = \
    "$(echo "$2" | tr -d ':' | tr '[:lower:]' '[:upper:]')" ]
}

ca_file=""
if [ "$role" = serve ]; then
  # 2. The sync server: admin token made once, kept in a 0600 file.
  env_file=$home/serve.env
  if [ ! -s "$env_file" ]; then
    printf 'KEST_SERVE_TOKEN=%s\n' "$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')" \
      >"$env_file.tmp" && mv -f "$env_file.tmp" "$env_file"
  fi
  chmod 600 "$env_file"

  serve_args=(serve --store "$home/serve-store")
  if [ -n "$listen" ]; then
    # A self-signed certificate made once, naming every name and address this host answers to.
    tls=$home/tls
    mkdir -p "$tls"
    if [ ! -s "$tls/server.crt" ] || [ ! -s "$tls/server.key" ]; then
      host=$(hostname)
      san="DNS:localhost,DNS:$host,IP:127.0.0.1"
      fqdn=$(hostname -f 2>/dev/null || true)
      [ -n "$fqdn" ] && [ "$fqdn" != "$host" ] && san="$san,DNS:$fqdn"
      url_host=${server#https://}
      url_host=${url_host%%[:/]*}
      case "$url_host" in
        localhost | "$host" | "$fqdn" | 127.0.0.1) ;;
        *[!0-9.]*) san="$san,DNS:$url_host" ;;
        *) san="$san,IP:$url_host" ;;
      esac
      for ip in $(hostname -I 2>/dev/null || true); do
        [ "$ip" = "$url_host" ] || [ "$ip" = 127.0.0.1 ] || san="$san,IP:$ip"
      done
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
        -subj "/CN=$host" -addext "subjectAltName=$san" \
        -keyout "$tls/server.key.tmp" -out "$tls/server.crt.tmp" 2>/dev/null
      mv -f "$tls/server.key.tmp" "$tls/server.key"
      mv -f "$tls/server.crt.tmp" "$tls/server.crt"
    fi
    chmod 600 "$tls/server.key"
    ca_file=$tls/server.crt
    serve_args+=(--addr "$listen" --tls-cert "$tls/server.crt" --tls-key "$tls/server.key")
  else
    serve_args+=(--addr "${server#http://}")
  fi

  server_up() {
    if [ -n "$ca_file" ]; then
      curl -fsS -m 2 --cacert "$ca_file" --resolve "$(url_resolve)" "$server/v0/health" >/dev/null 2>&1
    else
      curl -fsS -m 2 "$server/v0/health" >/dev/null 2>&1
    fi
  }
  # The server runs on this machine: reach it here whatever the name resolves to elsewhere.
  url_resolve() {
    local hp=${server#https://}
    hp=${hp%%/*}
    echo "${hp%:*}:${hp##*:}:127.0.0.1"
  }

  if [ "$use_systemd" = 1 ]; then
    unit_dir=${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user
    mkdir -p "$unit_dir"
    exec_line="\"$bin\""
    for a in "${serve_args[@]}"; do exec_line="$exec_line \"$a\""; done
    cat >"$unit_dir/kest-sync-serve.service.tmp" <<EOF
[Unit]
Description=Kest sync server
StartLimitIntervalSec=300
StartLimitBurst=5

[Service]
ExecStart=$exec_line
EnvironmentFile=$env_file
Environment="KEST_HOME=$home"
Restart=on-failure
RestartSec=2
UMask=0077
StandardOutput=append:$home/serve.log
StandardError=append:$home/serve.log

[Install]
WantedBy=default.target
EOF
    chmod 644 "$unit_dir/kest-sync-serve.service.tmp"
    mv -f "$unit_dir/kest-sync-serve.service.tmp" "$unit_dir/kest-sync-serve.service"
    systemctl --user daemon-reload
    systemctl --user enable kest-sync-serve.service >/dev/null 2>&1
    if [ "$changed" = 1 ] || ! server_up; then systemctl --user restart kest-sync-serve.service; fi
  elif ! server_up || { [ "$changed" = 1 ] && [ -n "$(live_pid "$home/serve.pid")" ]; }; then
    if pid=$(live_pid "$home/serve.pid"); then
      kill "$pid"
      for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    fi
    (
      set -a
      . "$env_file"
      exec nohup "$bin" "${serve_args[@]}" </dev/null >>"$home/serve.log" 2>&1
    ) &
    echo $! >"$home/serve.pid"
  fi
  for _ in $(seq 1 50); do server_up && break; sleep 0.2; done
  server_up || die "the sync server did not come up at $server; see $home/serve.log"

  # 3. Enrol this device once, with a pairing code minted with the admin token. The code goes
  # in on standard input (printf is the shell's own, so it is no process either).
  if [ ! -s "$home/token" ]; then
    ca_args=()
    [ -n "$ca_file" ] && ca_args=(--ca-file "$ca_file")
    code=$("$bin" pair --server "$server" "${ca_args[@]}" --json | sed -n 's/.*"pairing": *"\([^"]*\)".*/\1/p')
    [ -n "$code" ] || die "the server gave no pairing code"
    printf '%s\n' "$code" | "$bin" enroll --code-file - --server "$server" "${ca_args[@]}" ||
      die "enrolment with $server failed (above); nothing was started"
  fi
else
  # 2. Another computer: trust the first machine's certificate only when it is the one named.
  # Enrolling every run with the pairing string given: a device the server revoked comes back
  # as a new one, and one still enrolled is left as it is (kest-sync enroll tells which).
  ca_args=()
  case "$server" in
    https://*)
      if [ -n "${KEST_CA_FILE:-}" ]; then
        ca_args=(--ca-file "$KEST_CA_FILE")
      elif [ -n "${KEST_FINGERPRINT:-}" ]; then
        hp=${server#https://}
        hp=${hp%%/*}
        host=${hp%:*}
        # Outside the home: a failed run leaves nothing there; enroll keeps its own copy.
        fetched=$(mktemp "${TMPDIR:-/tmp}/kest-server-ca.XXXXXX")
        trap 'rm -f "$fetched"' EXIT
        openssl s_client -connect "$hp" -servername "$host" </dev/null 2>/dev/null |
          openssl x509 -outform PEM >"$fetched" 2>/dev/null || true
        [ -s "$fetched" ] ||
          die "could not read the certificate of $server: is the server running there, and is $hp its address and port (no such host, connection refused, or not https)?"
        got=$(fingerprint "$fetched")
        if ! same_fingerprint "$got" "$KEST_FINGERPRINT"; then
          die "the certificate of $server has fingerprint $got, not $KEST_FINGERPRINT: not enrolling"
        fi
        ca_args=(--ca-file "$fetched")
      fi
      ;;
  esac
  # KEST_PAIRING is in kest-sync's environment, which only this user can read.
  KEST_PAIRING=$pairing "$bin" enroll --server "$server" "${ca_args[@]}" ||
    die "enrolment with $server failed (above); nothing was started"
fi

# 4. The daemon against that server.
daemon_alive() { [ -n "$(live_pid "$home/daemon.json")" ]; }
if [ "$use_systemd" = 1 ]; then
  "$bin" daemon --install-agent --server "$server"
elif [ "$changed" = 1 ] || ! daemon_alive; then
  if pid=$(live_pid "$home/daemon.json"); then
    # It finishes the file in hand before it goes; the next one may start only then.
    kill "$pid"
    for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
  fi
  nohup "$bin" daemon --server "$server" </dev/null >>"$home/daemon.out.log" \
    2>>"$home/daemon.err.log" &
fi
for _ in $(seq 1 50); do daemon_alive && break; sleep 0.2; done
daemon_alive || die "the daemon did not start; see $home/daemon.err.log"
port=$(sed -n 's/.*"port": *\([0-9]*\).*/\1/p' "$home/daemon.json")

# 5. The assistant runs Kest's hooks at the start, after each reply and at the end of a chat.
"$bin" install-hooks >/dev/null

# 6. kest-sync on PATH: a link in ~/.local/bin, which Debian's profile puts on PATH when it exists.
mkdir -p "$HOME/.local/bin"
ln -sfn "$bin" "$HOME/.local/bin/kest-sync"
kest="kest-sync"
path_hint=""
case ":$PATH:" in
  *":$HOME/.local/bin:"*) ;;
  *)
    kest=$bin
    path_hint="kest-sync is linked in ~/.local/bin, which is not on PATH in this shell; add it with
  echo 'export PATH=\"\$HOME/.local/bin:\$PATH\"' >>~/.profile && . ~/.profile"
    ;;
esac

echo
echo "Kest runs on this machine."
if [ "$role" = serve ]; then
  echo "  sync server  $server  (store $home/serve-store, admin token in $home/serve.env)"
else
  echo "  sync server  $server  (another machine's)"
fi
cat <<EOF
  daemon       http://127.0.0.1:$port  (coordinates and token in $home/daemon.json)
  hooks        written to ~/.claude/settings.json (kest-sync install-hooks --uninstall removes them)

Add a folder whose chats should sync:
  $kest add-folder /path/to/folder
Status:
  $kest status
Logs: $home/daemon.err.log$([ "$role" = serve ] && echo ", $home/serve.log")
EOF
[ -z "$path_hint" ] || echo "$path_hint"

if [ -n "$listen" ]; then
  fp=$(fingerprint "$ca_file")
  next=$("$bin" pair --server "$server" --ca-file "$ca_file" --json | sed -n 's/.*"pairing": *"\([^"]*\)".*/\1/p')
  cat <<EOF

Other machines reach this server at $server
  certificate fingerprint (SHA-256): $fp
  pairing string (one device, valid for a while): $next
On the second machine, from a checkout of Kest, run:
  KEST_SERVER=$server KEST_PAIRING=$next KEST_FINGERPRINT=$fp bash scripts/start.sh
(kest-sync pair prints a new pairing string for each further machine. A pairing string is a
secret until it is used: pass it on privately.)
EOF
fi
