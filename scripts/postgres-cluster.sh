#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for tests, reachable only through a Unix socket.
#
#   postgres-cluster.sh start DIR   creates a cluster (superuser "tessary", trust authentication)
#                                   with a database "tessary", starts it and prints its URI,
#                                   postgresql://tessary@/tessary?host=SOCKET_DIR
#   postgres-cluster.sh stop DIR    stops it and removes its data (and DIR when that leaves it empty)
#
# The data and the socket live in DIR, or in a directory under /tmp recorded in DIR/home when a
# socket in DIR would pass the 107-byte limit of socket paths or the server cannot reach DIR.
# PostgreSQL refuses to run as root: as root the server runs as nobody.
set -euo pipefail

usage() {
  echo "usage: $0 start|stop DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
action=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)

bin=$(find /usr/lib/postgresql -mindepth 2 -maxdepth 2 -name bin -type d | sort -V | tail -n 1)
[ -n "$bin" ] || { echo "postgres-cluster: no PostgreSQL under /usr/lib/postgresql (run scripts/setup.sh)" >&2; exit 1; }

as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --init-groups "$@"
  else
    "$@"
  fi
}

# The directory that holds the data and the socket.
choose_home() {
  local socket="$dir/.s.PGSQL.5432"
  if [ "$(id -u)" -eq 0 ]; then
    chown nobody:nogroup "$dir"
    chmod 0755 "$dir"
  fi
  if ((${#socket} <= 107)) && as_server test -w "$dir"; then
    echo "$dir"
  else
    mktemp -d /tmp/tessary-pg.XXXXXX
  fi
}

stop() {
  [ -f "$dir/home" ] || return 0
  local home
  home=$(cat "$dir/home")
  if [ -f "$home/data/postmaster.pid" ]; then
    as_server "$bin/pg_ctl" -D "$home/data" -m immediate -w stop >/dev/null || true
  fi
  rm -rf "$home/data" "$home/server.log"
  [ "$home" = "$dir" ] || rm -rf "$home"
  rm -f "$dir/home"
  rmdir "$dir" 2>/dev/null || true
}

start() {
  stop  # a cluster a killed run left behind
  local home
  home=$(choose_home)
  echo "$home" >"$dir/home"
  if [ "$(id -u)" -eq 0 ]; then
    chown nobody:nogroup "$home"
    chmod 0755 "$home"
  fi
  as_server "$bin/initdb" -D "$home/data" --auth=trust -U tessary --encoding=UTF8 --locale=C --no-sync >/dev/null
  # Durability is of no use to a throwaway cluster.
  cat >>"$home/data/postgresql.conf" <<EOF
listen_addresses = ''
unix_socket_directories = '$home'
max_connections = 200
fsync = off
synchronous_commit = off
full_page_writes = off
EOF
  as_server "$bin/pg_ctl" -D "$home/data" -l "$home/server.log" -w start >/dev/null
  "$bin/createdb" -h "$home" -U tessary tessary
  echo "postgresql://tessary@/tessary?host=$home"
}

case $action in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
