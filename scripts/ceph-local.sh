#!/usr/bin/env bash
# A throwaway single-node Ceph with its S3 gateway on 127.0.0.1, for tests and benchmarks.
#
#   scripts/ceph-local.sh start DIR   monitor, one RAM-backed OSD and the gateway; an S3 user
#   scripts/ceph-local.sh env DIR     AWS_ACCESS_KEY_ID=..., AWS_SECRET_ACCESS_KEY=...,
#                                     KEST_S3_ENDPOINT=... (also in DIR/env)
#   scripts/ceph-local.sh stop DIR    stops the daemons and removes DIR
#
# Runs the daemons directly as root (no systemd) with a private configuration under DIR. Every
# wait has a time-out; when one expires the monitor's log is printed. With KEST_SKIP_ENGINES=1 a
# machine that cannot run Ceph (not root, packages missing) is not an error: start says why and
# exits 0 without DIR/env, and the tests skip.
set -euo pipefail

usage() {
  echo "usage: $0 start|stop|env DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
cmd=$1
mkdir -p "$2" 2>/dev/null || true
DIR=$(cd "$2" 2>/dev/null && pwd) || { echo "ceph-local: cannot use directory $2" >&2; exit 1; }
CONF=$DIR/ceph.conf
export CEPH_CONF=$CONF

log() { echo "ceph-local: $*" >&2; }

# DIR is wiped on start and stop: only an empty one or one this script made.
ours() {
  [ -f "$CONF" ] || [ -z "$(ls -A "$DIR")" ]
}

# Prints the logs that tell why a wait expired, then fails.
fail() {
  log "$*"
  for f in "$DIR"/log/mon.a.log "$DIR"/log/osd.0.log "$DIR"/log/client.rgw.a.log; do
    if [ -f "$f" ]; then
      echo "---- last lines of $f" >&2
      tail -n 60 "$f" >&2
    fi
  done
  stop_daemons
  exit 1
}

cannot_run() {
  if [ "${KEST_SKIP_ENGINES:-0}" = 1 ]; then
    log "$* (KEST_SKIP_ENGINES=1: not started, the tests that need it skip)"
    exit 0
  fi
  log "$*"
  exit 1
}

# A TCP port on 127.0.0.1 that nothing listens on now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# poll SECONDS COMMAND...: runs COMMAND once a second until it succeeds; fails when time is up.
poll() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 1
  done
}

# wait_for SECONDS WHAT COMMAND...: poll, printing the logs when time is up.
wait_for() {
  local secs=$1 what=$2
  shift 2
  poll "$secs" "$@" || fail "timed out after ${secs}s waiting for $what"
}

# A client's first command may reach the monitor before the client has the cluster's map and
# be refused ("wrong fsid"); the commands below are safe to repeat, so they are.
ceph_cmd() {
  timeout 20 ceph --connect-timeout 15 "$@"
}

stop_daemons() {
  local pids=()
  for name in client.rgw.a osd.0 mon.a; do
    local f=$DIR/run/$name.pid
    if [ -f "$f" ]; then
      local pid
      pid=$(cat "$f")
      # Only a daemon of this directory: the pid may have been reused since.
      if [ -n "$pid" ] && grep -qs -- "$CONF" "/proc/$pid/cmdline"; then
        kill "$pid" 2>/dev/null || true
        pids+=("$pid")
      fi
      rm -f "$f"
    fi
  done
  local deadline=$((SECONDS + 15))
  for pid in "${pids[@]}"; do
    while kill -0 "$pid" 2>/dev/null; do
      if [ $SECONDS -ge $deadline ]; then
        kill -KILL "$pid" 2>/dev/null || true
        break
      fi
      sleep 0.2
    done
  done
}

# Starts a daemon in the background, its pid in DIR/run/NAME.pid.
launch() {
  local name=$1
  shift
  "$@" -c "$CONF" >"$DIR/log/$name.out" 2>&1 &
  echo $! >"$DIR/run/$name.pid"
}

start() {
  [ "$(id -u)" -eq 0 ] || cannot_run "must run as root (the daemons need it)"
  for b in ceph-mon ceph-osd radosgw radosgw-admin ceph ceph-authtool monmaptool; do
    command -v "$b" >/dev/null || cannot_run "$b not found: run scripts/setup.sh"
  done

  ours || { log "$DIR is neither empty nor a Ceph directory of this script"; exit 1; }
  stop_daemons
  rm -rf "${DIR:?}"/*
  mkdir -p "$DIR"/{mon,osd,run,log,rgw}
  local fsid mon_port rgw_port osd_uuid
  fsid=$(uuidgen)
  osd_uuid=$(uuidgen)
  mon_port=$(free_port)
  rgw_port=$(free_port)

  # msgr v1 only, named as such: an address without its protocol on a port other than 6789 is
  # taken for v2, which a v1-only monitor never answers.
  cat >"$CONF" <<CONF
[global]
fsid = $fsid
mon host = [v1:127.0.0.1:$mon_port]
mon initial members = a
ms bind msgr2 = false
ms bind ipv6 = false
auth cluster required = none
auth service required = none
auth client required = none
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
mon allow pool size one = true
mon warn on pool no redundancy = false
osd crush chooseleaf type = 0
mon max pg per osd = 1000
run dir = $DIR/run
admin socket = $DIR/run/\$name.asok
log file = $DIR/log/\$name.log
keyring = $DIR/keyring
client mount timeout = 20
rados mon op timeout = 20
rados osd op timeout = 60

[mon.a]
mon data = $DIR/mon
public addr = v1:127.0.0.1:$mon_port

[osd.0]
osd data = $DIR/osd
osd objectstore = memstore
# An OSD that places itself in the map at start asks the monitor before it knows the cluster's
# id and is refused ("wrong fsid"); the script places it instead.
osd crush update on start = false
osd class update on start = false
memstore device bytes = 4294967296

[client.rgw.a]
rgw frontends = beast endpoint=127.0.0.1:$rgw_port
rgw data = $DIR/rgw
CONF

  ceph-authtool --create-keyring "$DIR/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
  monmaptool --create --fsid "$fsid" --addv a "[v1:127.0.0.1:$mon_port]" "$DIR/monmap" >/dev/null
  timeout 60 ceph-mon -c "$CONF" --mkfs -i a --monmap "$DIR/monmap" --keyring "$DIR/keyring" ||
    fail "ceph-mon --mkfs failed"
  launch mon.a ceph-mon -f -i a
  wait_for 60 "the monitor's quorum" ceph_cmd -s

  local osd_id
  # "osd new" with the same uuid answers the same id, so it may be repeated.
  wait_for 60 "ceph osd new" sh -c "timeout 20 ceph --connect-timeout 15 osd new $osd_uuid >'$DIR/osd-id'"
  osd_id=$(cat "$DIR/osd-id")
  [ "$osd_id" = 0 ] || fail "unexpected OSD id $osd_id"
  timeout 60 ceph-osd -c "$CONF" -i 0 --mkfs --osd-uuid "$osd_uuid" >"$DIR/log/osd-mkfs.out" 2>&1 ||
    fail "ceph-osd --mkfs failed: $(tail -n 5 "$DIR/log/osd-mkfs.out")"
  wait_for 60 "ceph osd crush add" ceph_cmd osd crush add osd.0 1.0 root=default
  launch osd.0 ceph-osd -f -i 0
  wait_for 90 "the OSD to be up" sh -c "timeout 20 ceph --connect-timeout 15 osd stat | grep -q '1 up'"

  # The gateway creates its pools at start and exits when the monitor refuses one of those
  # first commands: start it again then.
  local deadline=$((SECONDS + 150)) url="http://127.0.0.1:$rgw_port/"
  launch client.rgw.a radosgw -f -n client.rgw.a
  until curl -fsS -o /dev/null "$url" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "timed out after 150s waiting for the S3 gateway on port $rgw_port"
    if ! kill -0 "$(cat "$DIR/run/client.rgw.a.pid")" 2>/dev/null; then
      log "the S3 gateway exited; starting it again"
      launch client.rgw.a radosgw -f -n client.rgw.a
    fi
    sleep 1
  done

  local access secret
  access=$(openssl rand -hex 10 | tr a-f A-F)
  secret=$(openssl rand -base64 30 | tr -d '/+=\n')
  wait_for 60 "radosgw-admin user create" sh -c "timeout 30 radosgw-admin -c '$CONF' user create \
    --uid kest --display-name kest --access-key $access --secret-key $secret ||
    timeout 30 radosgw-admin -c '$CONF' user info --uid kest | grep -q $access"

  umask 077
  printf 'AWS_ACCESS_KEY_ID=%s\nAWS_SECRET_ACCESS_KEY=%s\nKEST_S3_ENDPOINT=%s\n' \
    "$access" "$secret" "http://127.0.0.1:$rgw_port" >"$DIR/env.tmp"
  mv "$DIR/env.tmp" "$DIR/env"
  log "S3 gateway on http://127.0.0.1:$rgw_port (keys in $DIR/env)"
}

case $cmd in
  start) start ;;
  stop)
    ours || { log "$DIR is not a Ceph directory of this script"; exit 1; }
    stop_daemons
    rm -rf "$DIR"
    ;;
  env)
    [ -f "$DIR/env" ] || { log "not running: no $DIR/env"; exit 1; }
    cat "$DIR/env"
    ;;
  *) usage ;;
esac
