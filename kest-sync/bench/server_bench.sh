#!/usr/bin/env bash
# The sync server under load, each figure beside its reference from the same run:
#   - GET of a 4 KiB and of a 10 MiB session file with a device token, under wrk with 32
#     connections, beside nginx serving the same files from the same disk without any auth;
#   - a PUT of 1 GiB: the server's peak memory, and its time beside `cp` of the same file.
# Usage: bash kest-sync/bench/server_bench.sh [build-dir]   (needs wrk, nginx, curl)
set -euo pipefail

BUILD=${1:-build}
KEST=$(realpath "$BUILD/kest-sync/cli/kest-sync")
DUR=${KEST_BENCH_SECONDS:-5}
WORK=$(mktemp -d /tmp/kest-server-bench-XXXXXX)
chmod 755 "$WORK"  # nginx workers run as an unprivileged user
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

STORE=$WORK/store
SESS=$STORE/t/p1/sessions
mkdir -p "$SESS"
head -c 4096 /dev/urandom > "$SESS/small.jsonl"
head -c $((10 << 20)) /dev/urandom > "$SESS/big.jsonl"

ADMIN=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
KPORT=$(free_port)
KEST_HOME=$WORK/home KEST_SERVE_TOKEN=$ADMIN "$KEST" serve --addr 127.0.0.1:$KPORT \
  --store "$STORE" --tenant t > "$WORK/serve.log" 2>&1 &
KPID=$!
PIDS+=($KPID)
for _ in $(seq 50); do curl -sf http://127.0.0.1:$KPORT/v0/health > /dev/null && break; sleep 0.1; done

# Enrol one device with a pairing code; its token authenticates every GET.
CODE=$(curl -sf -X POST -H "Authorization: Bearer $ADMIN" http://127.0.0.1:$KPORT/v0/pairing |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["code"])')
DEVTOKEN=$(curl -sf -X POST -d "{\"device_id\":\"bench-dev\",\"name\":\"bench\",\"code\":\"$CODE\"}" \
  http://127.0.0.1:$KPORT/v0/devices | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')

NPORT=$(free_port)
mkdir -p "$WORK/nginx"
cat > "$WORK/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$NPORT;
    root $SESS;
  }
}
EOF
nginx -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
PIDS+=($!)
for _ in $(seq 50); do curl -sf http://127.0.0.1:$NPORT/small.jsonl > /dev/null && break; sleep 0.1; done
curl -sf -o /dev/null http://127.0.0.1:$NPORT/big.jsonl || { echo "nginx cannot serve the files"; exit 1; }

rps() { awk '/Requests\/sec/ {print $2}'; }
max() { printf '%s\n' "$@" | sort -g | tail -1; }
ROUNDS=${KEST_BENCH_ROUNDS:-3}
echo "GET under wrk -t2 -c32 -d${DUR}s, best of $ROUNDS alternating rounds"
echo "(kest-sync with a device token; nginx without auth)"
for f in small.jsonl big.jsonl; do
  KS=() NS=()
  for _ in $(seq "$ROUNDS"); do
    KS+=("$(wrk -t2 -c32 -d${DUR}s -H "Authorization: Bearer $DEVTOKEN" \
      http://127.0.0.1:$KPORT/v0/projects/p1/sessions/$f | rps)")
    NS+=("$(wrk -t2 -c32 -d${DUR}s http://127.0.0.1:$NPORT/$f | rps)")
  done
  K=$(max "${KS[@]}")
  N=$(max "${NS[@]}")
  printf '  %-12s kest-sync %10.0f req/s   nginx %10.0f req/s   ratio %.2f (target >= 0.60)\n' \
    "$f" "$K" "$N" "$(echo "$K / $N" | bc -l)"
done

[ -n "${KEST_BENCH_SKIP_PUT:-}" ] && exit 0
echo "PUT of 1 GiB, best of $ROUNDS alternating rounds (each timed up to a finished sync)"
head -c $((1 << 30)) /dev/zero > "$WORK/upload.bin"
CPS=() PUTS=()
for _ in $(seq "$ROUNDS"); do
  rm -f "$WORK/copy.bin" "$SESS/upload.bin"
  sync
  T0=$(date +%s.%N)
  cp "$WORK/upload.bin" "$WORK/copy.bin"
  sync
  T1=$(date +%s.%N)
  rm -f "$WORK/copy.bin"
  sync
  T2=$(date +%s.%N)
  CODE=$(curl -s -o /dev/null -w '%{http_code}' -T "$WORK/upload.bin" \
    -H "Authorization: Bearer $DEVTOKEN" http://127.0.0.1:$KPORT/v0/projects/p1/sessions/upload.bin)
  sync
  T3=$(date +%s.%N)
  [ "$CODE" = 200 ] || { echo "  PUT answered $CODE"; exit 1; }
  CPS+=("$(echo "$T1 - $T0" | bc -l)")
  PUTS+=("$(echo "$T3 - $T2" | bc -l)")
done
min() { printf '%s\n' "$@" | sort -g | head -1; }
CP=$(min "${CPS[@]}")
PUT=$(min "${PUTS[@]}")
HWM=$(awk '/VmHWM/ {print $2}' /proc/$KPID/status)
printf '  put %.2f s   cp %.2f s   ratio %.2f (target <= 1.5)\n' "$PUT" "$CP" \
  "$(echo "$PUT / $CP" | bc -l)"
printf '  server peak memory (VmHWM) %.1f MB (target < 64 MB)\n' "$(echo "$HWM / 1024" | bc -l)"
cmp -s "$WORK/upload.bin" "$SESS/upload.bin" && echo "  stored file identical" || echo "  STORED FILE DIFFERS"
