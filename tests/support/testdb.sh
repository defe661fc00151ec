#!/usr/bin/env bash
# Private MariaDB server for the tests.
#
#   testdb.sh start DIR   data in DIR/data, socket DIR/mysql.sock, TCP port on
#                         127.0.0.1 written to DIR/port, user vetrik/vetrik with
#                         all privileges; does nothing when it already runs
#   testdb.sh stop DIR    stops the server started in DIR and removes DIR
set -euo pipefail

usage() { echo "usage: $0 start|stop DIR" >&2; exit 2; }
[[ $# -eq 2 ]] || usage
cmd=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)
sock=$dir/mysql.sock
pidfile=$dir/mariadbd.pid

run_as=()
if [[ $(id -u) -eq 0 ]]; then run_as=(--user=root); fi

client() { mariadb --no-defaults --socket="$sock" -uroot "$@"; }

alive() {
  [[ -s $pidfile ]] || return 1
  local pid
  pid=$(cat "$pidfile")
  kill -0 "$pid" 2>/dev/null || return 1
  mariadb-admin --no-defaults --socket="$sock" -uroot --connect-timeout=2 ping >/dev/null 2>&1
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

start() {
  if alive && [[ -s $dir/port ]]; then return 0; fi
  if [[ ! -d $dir/data/mysql ]]; then
    rm -rf "$dir/data"
    mkdir -p "$dir/data" "$dir/tmp"
    mariadb-install-db --no-defaults "${run_as[@]}" --auth-root-authentication-method=normal \
      --datadir="$dir/data" --skip-test-db >"$dir/install.log" 2>&1 ||
      { cat "$dir/install.log" >&2; exit 1; }
  fi
  mkdir -p "$dir/tmp"
  local attempt port
  for attempt in 1 2 3; do
    port=$(free_port)
    rm -f "$pidfile"
    setsid mariadbd --no-defaults "${run_as[@]}" --datadir="$dir/data" --tmpdir="$dir/tmp" \
      --socket="$sock" --port="$port" --bind-address=127.0.0.1 --pid-file="$pidfile" \
      --log-error="$dir/error.log" --skip-log-bin --skip-name-resolve \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
      --innodb-buffer-pool-size=64M --innodb-log-file-size=16M --innodb-flush-log-at-trx-commit=2 \
      --max-connections=500 </dev/null >/dev/null 2>&1 9>&- &
    local i
    for i in $(seq 1 300); do
      if alive; then break; fi
      # The server went away (port taken): try another port.
      if [[ -s $pidfile ]] && ! kill -0 "$(cat "$pidfile")" 2>/dev/null; then break; fi
      if ! jobs -rp | grep -q .; then break; fi
      sleep 0.1
    done
    if alive; then break; fi
    if [[ $attempt -eq 3 ]]; then
      echo "MariaDB did not start; see $dir/error.log" >&2
      tail -n 20 "$dir/error.log" >&2 || true
      exit 1
    fi
  done
  client -e "CREATE USER IF NOT EXISTS 'vetrik'@'%' IDENTIFIED BY 'vetrik';
             CREATE USER IF NOT EXISTS 'vetrik'@'localhost' IDENTIFIED BY 'vetrik';
             GRANT ALL PRIVILEGES ON *.* TO 'vetrik'@'%' WITH GRANT OPTION;
             GRANT ALL PRIVILEGES ON *.* TO 'vetrik'@'localhost' WITH GRANT OPTION;
             FLUSH PRIVILEGES;"
  # Until it answers on TCP as that user.
  local i
  for i in $(seq 1 100); do
    if mariadb --no-defaults --protocol=TCP -h127.0.0.1 -P"$port" -uvetrik -pvetrik -e 'SELECT 1' >/dev/null 2>&1; then
      echo "$port" >"$dir/port.tmp"
      mv "$dir/port.tmp" "$dir/port"
      return 0
    fi
    sleep 0.1
  done
  echo "MariaDB does not answer on port $port" >&2
  exit 1
}

stop() {
  if [[ -s $pidfile ]]; then
    local pid i
    pid=$(cat "$pidfile")
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for i in $(seq 1 300); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    fi
  fi
  rm -rf "$dir"
}

# One start or stop at a time per directory (tests start it concurrently).
exec 9>"$dir.lock"
flock 9
case $cmd in
  start) start ;;
  stop) stop; rm -f "$dir.lock" ;;
  *) usage ;;
esac
