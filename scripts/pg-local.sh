#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for tests and benchmarks, listening only on a Unix socket in DIR.
#   pg-local.sh start DIR   initialise (first time) and start; prints KEST_PG_DSN=...
#   pg-local.sh stop DIR    stop (the data stays in DIR)
#   pg-local.sh env DIR     print KEST_PG_DSN=... for a running cluster
# Every wait is bounded; on a time-out the server's log is printed.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop|env DIR" >&2
  exit 2
fi
port=${KEST_PG_PORT:-5432}
timeout_s=${KEST_PG_TIMEOUT:-30}

bindir=""
for v in 15 16 17; do
  if [ -x "/usr/lib/postgresql/$v/bin/pg_ctl" ]; then
    bindir="/usr/lib/postgresql/$v/bin"
    break
  fi
done
if [ -z "$bindir" ]; then
  echo "pg-local: PostgreSQL server binaries not found (install postgresql; scripts/setup.sh)" >&2
  exit 1
fi

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
data="$dir/data"
log="$dir/postgres.log"

# The server refuses to run as root: run it as the postgres user, who then owns DIR.
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

dsn() { echo "KEST_PG_DSN=host=$dir port=$port dbname=postgres user=$(dbuser)"; }
dbuser() {
  if [ "$(id -u)" -eq 0 ]; then echo postgres; else id -un; fi
}

case "$cmd" in
  start)
    if [ "$(id -u)" -eq 0 ]; then
      chown postgres "$dir"
      chmod 0700 "$dir"
    fi
    if [ ! -f "$data/PG_VERSION" ]; then
      as_pg timeout "$timeout_s" "$bindir/initdb" -D "$data" -A trust -U "$(dbuser)" \
        --no-sync >"$dir/initdb.log" 2>&1 || {
        echo "pg-local: initdb failed:" >&2
        cat "$dir/initdb.log" >&2
        exit 1
      }
    fi
    if ! as_pg "$bindir/pg_ctl" -D "$data" status >/dev/null 2>&1; then
      as_pg "$bindir/pg_ctl" -D "$data" -l "$log" -w -t "$timeout_s" \
        -o "-k $dir -p $port -c listen_addresses='' -c fsync=off -c max_connections=200" \
        start >/dev/null || {
        echo "pg-local: the server did not start within ${timeout_s}s; its log:" >&2
        cat "$log" >&2 || true
        exit 1
      }
    fi
    ok=""
    for _ in $(seq 1 $((timeout_s * 10))); do
      if as_pg "$bindir/pg_isready" -q -h "$dir" -p "$port"; then
        ok=1
        break
      fi
      sleep 0.1
    done
    if [ -z "$ok" ]; then
      echo "pg-local: no answer on $dir port $port within ${timeout_s}s; the server's log:" >&2
      cat "$log" >&2 || true
      exit 1
    fi
    dsn
    ;;
  stop)
    if [ -f "$data/PG_VERSION" ]; then
      as_pg "$bindir/pg_ctl" -D "$data" -m fast -w -t "$timeout_s" stop >/dev/null 2>&1 || true
    fi
    ;;
  env)
    dsn
    ;;
  *)
    echo "usage: $0 start|stop|env DIR" >&2
    exit 2
    ;;
esac
