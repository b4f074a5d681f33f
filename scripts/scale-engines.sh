#!/usr/bin/env bash
# The engines of a scaled-out sync server on this machine, for people and benchmarks:
# PostgreSQL (scripts/pg-local.sh) and a single-node S3 store (scripts/ceph-local.sh).
#
#   scripts/scale-engines.sh start DIR   starts both; the variables to use are saved in DIR/env
#                                        (source it): KEST_PG_DSN, KEST_S3_ENDPOINT,
#                                        AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY
#   scripts/scale-engines.sh stop DIR    stops both
#
# Then, for example:
#   . DIR/env && kest-sync serve --postgres "$KEST_PG_DSN" --s3-endpoint "$KEST_S3_ENDPOINT" \
#       --s3-bucket kest --addr 127.0.0.1:8766 --token ...
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [ $# -ne 2 ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi
cmd=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)

case "$cmd" in
  start)
    pg=$("$here/pg-local.sh" start "$dir/pg")
    "$here/ceph-local.sh" start "$dir/ceph" >/dev/null
    s3=$("$here/ceph-local.sh" env "$dir/ceph")
    {
      echo "export $pg" | sed "s/^export KEST_PG_DSN=\(.*\)$/export KEST_PG_DSN='\1'/"
      echo "$s3" | sed 's/^/export /'
    } >"$dir/env"
    chmod 0600 "$dir/env"
    # The keys stay in the file: only the names are shown.
    echo "scale-engines: PostgreSQL and S3 running; variables in $dir/env (. $dir/env)"
    ;;
  stop)
    "$here/ceph-local.sh" stop "$dir/ceph" || true
    "$here/pg-local.sh" stop "$dir/pg" || true
    rm -f "$dir/env"
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
