# Sourced by scripts/test (and by anyone's test run): starts a throwaway MariaDB and two
# Redis servers (one with a password, one without) on spare loopback ports, with fresh
# random passwords, the schema loaded, and exports where they are:
#   ZORV_TEST_MYSQL_{HOST,PORT,USER,PASSWORD,DB,SOCKET,PID}
#   ZORV_TEST_REDIS_{HOST,PORT,PASSWORD,NOPASS_PORT}
#   ZORV_TEST_TMP (the throwaway folder)
# stop_test_servers stops all three by pid and removes the folder.
#
#   . scripts/test-servers.sh; start_test_servers || exit 1; ...; stop_test_servers
#
# The servers come from Debian's packages (mariadb-server, redis-server). Running as root is
# fine: mariadbd is told to stay root, everything lives under ZORV_TEST_TMP.

ZORV_TEST_SCRIPTS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ZORV_TEST_ROOT=$(dirname "$ZORV_TEST_SCRIPTS_DIR")

zorv_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# zorv_mariadb_install DATADIR LOG: a fresh data folder (root reaches it over the socket).
# --force: the machine's host name need not resolve (minimal machines have no hosts entry).
zorv_mariadb_install() {
  mariadb-install-db --no-defaults --user="$(id -un)" --datadir="$1" \
      --auth-root-authentication-method=socket --skip-test-db --force >"$2" 2>&1
}

# zorv_mariadb_start DATADIR PORT SOCKET LOG: starts mariadbd in the background and waits
# until it answers; prints its pid. Fails (with the log's tail) when it does not come up.
zorv_mariadb_start() {
  local datadir=$1 port=$2 sock=$3 log=$4
  mariadbd --no-defaults --user="$(id -un)" --datadir="$datadir" --socket="$sock" \
      --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
      --pid-file="$datadir/mariadbd.pid" --max-allowed-packet=1G \
      --innodb-buffer-pool-size=128M --innodb-log-file-size=48M --skip-log-bin \
      --innodb-flush-log-at-trx-commit=2 --sync-binlog=0 --innodb-doublewrite=0 \
      --innodb-buffer-pool-dump-at-shutdown=0 --innodb-buffer-pool-load-at-startup=0 \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
      --max-connections=500 >"$log" 2>&1 </dev/null &
  local pid=$! i
  for i in $(seq 1 200); do
    if mariadb --no-defaults -uroot --socket="$sock" -e 'select 1' >/dev/null 2>&1; then
      echo "$pid"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "mariadbd did not start; log $log:" >&2
  tail -n 20 "$log" >&2
  kill "$pid" 2>/dev/null
  return 1
}

# zorv_stop_pid PID [PIDFILE]: stops a server by pid and waits (up to 30 s) until it is
# gone, or until it has removed its pid file, the last thing both servers do on the way out
# (the exited process itself may linger until its parent reaps it).
zorv_stop_pid() {
  local pid=$1 pidfile=${2:-} i
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 1 1500); do
    kill -0 "$pid" 2>/dev/null || return 0
    [ -n "$pidfile" ] && [ ! -e "$pidfile" ] && return 0
    sleep 0.02
  done
  kill -9 "$pid" 2>/dev/null || true
}

start_test_servers() {
  ZORV_TEST_TMP=$(mktemp -d /tmp/zorv-test.XXXXXX) || return 1
  export ZORV_TEST_TMP

  # MariaDB: install and start in the background while the Redis servers come up.
  local db="$ZORV_TEST_TMP/mysql"
  mkdir -p "$db"
  export ZORV_TEST_MYSQL_HOST=127.0.0.1
  ZORV_TEST_MYSQL_PORT=$(zorv_free_port); export ZORV_TEST_MYSQL_PORT
  export ZORV_TEST_MYSQL_USER=zorv
  ZORV_TEST_MYSQL_PASSWORD=$(openssl rand -hex 12); export ZORV_TEST_MYSQL_PASSWORD
  export ZORV_TEST_MYSQL_DB=zorv_test
  export ZORV_TEST_MYSQL_SOCKET="$db/mysqld.sock"
  if ! zorv_mariadb_install "$db/data" "$ZORV_TEST_TMP/mysql-install.log"; then
    echo "mariadb-install-db failed:" >&2
    tail -n 20 "$ZORV_TEST_TMP/mysql-install.log" >&2
    return 1
  fi
  ZORV_TEST_MYSQL_PID=$(zorv_mariadb_start "$db/data" "$ZORV_TEST_MYSQL_PORT" \
      "$ZORV_TEST_MYSQL_SOCKET" "$ZORV_TEST_TMP/mysqld.log") || return 1
  export ZORV_TEST_MYSQL_PID

  # Only the test user, reachable over TCP from loopback; no anonymous accounts.
  mariadb --no-defaults -uroot --socket="$ZORV_TEST_MYSQL_SOCKET" <<SQL || return 1
DELETE FROM mysql.global_priv WHERE User = '';
CREATE DATABASE $ZORV_TEST_MYSQL_DB CHARACTER SET utf8mb4;
CREATE USER '$ZORV_TEST_MYSQL_USER'@'127.0.0.1' IDENTIFIED BY '$ZORV_TEST_MYSQL_PASSWORD';
CREATE USER '$ZORV_TEST_MYSQL_USER'@'localhost' IDENTIFIED BY '$ZORV_TEST_MYSQL_PASSWORD';
GRANT ALL ON $ZORV_TEST_MYSQL_DB.* TO '$ZORV_TEST_MYSQL_USER'@'127.0.0.1';
GRANT ALL ON $ZORV_TEST_MYSQL_DB.* TO '$ZORV_TEST_MYSQL_USER'@'localhost';
FLUSH PRIVILEGES;
SQL
  if [ -f "$ZORV_TEST_ROOT/schema/zorv.sql" ]; then
    mariadb --no-defaults -uroot --socket="$ZORV_TEST_MYSQL_SOCKET" "$ZORV_TEST_MYSQL_DB" \
        <"$ZORV_TEST_ROOT/schema/zorv.sql" || { echo "schema/zorv.sql failed to load" >&2; return 1; }
  fi

  # Redis: one with a password, one without.
  export ZORV_TEST_REDIS_HOST=127.0.0.1
  ZORV_TEST_REDIS_PORT=$(zorv_free_port); export ZORV_TEST_REDIS_PORT
  ZORV_TEST_REDIS_PASSWORD=$(openssl rand -hex 12); export ZORV_TEST_REDIS_PASSWORD
  ZORV_TEST_REDIS_NOPASS_PORT=$(zorv_free_port); export ZORV_TEST_REDIS_NOPASS_PORT
  redis-server --port "$ZORV_TEST_REDIS_PORT" --bind 127.0.0.1 --requirepass "$ZORV_TEST_REDIS_PASSWORD" \
      --dir "$ZORV_TEST_TMP" --save '' --appendonly no --daemonize yes \
      --pidfile "$ZORV_TEST_TMP/redis.pid" --logfile "$ZORV_TEST_TMP/redis.log" || return 1
  redis-server --port "$ZORV_TEST_REDIS_NOPASS_PORT" --bind 127.0.0.1 --protected-mode no \
      --dir "$ZORV_TEST_TMP" --save '' --appendonly no --daemonize yes \
      --pidfile "$ZORV_TEST_TMP/redis-nopass.pid" --logfile "$ZORV_TEST_TMP/redis-nopass.log" || return 1
  local i up=
  for i in $(seq 1 100); do
    if redis-cli -p "$ZORV_TEST_REDIS_NOPASS_PORT" ping >/dev/null 2>&1 &&
       redis-cli -p "$ZORV_TEST_REDIS_PORT" -a "$ZORV_TEST_REDIS_PASSWORD" --no-auth-warning ping 2>/dev/null | grep -q PONG &&
       [ -s "$ZORV_TEST_TMP/redis.pid" ] && [ -s "$ZORV_TEST_TMP/redis-nopass.pid" ]; then
      up=1
      break
    fi
    sleep 0.05
  done
  if [ -z "$up" ]; then
    echo "redis-server did not start" >&2
    return 1
  fi
  echo "test servers: mariadb on $ZORV_TEST_MYSQL_PORT, redis on $ZORV_TEST_REDIS_PORT and $ZORV_TEST_REDIS_NOPASS_PORT"
}

stop_test_servers() {
  [ -n "${ZORV_TEST_TMP:-}" ] || return 0
  local f
  for f in "$ZORV_TEST_TMP/redis.pid" "$ZORV_TEST_TMP/redis-nopass.pid"; do
    [ -s "$f" ] && zorv_stop_pid "$(cat "$f")" "$f"
  done
  zorv_stop_pid "${ZORV_TEST_MYSQL_PID:-}" "$ZORV_TEST_TMP/mysql/data/mariadbd.pid"
  rm -rf "$ZORV_TEST_TMP"
  unset ZORV_TEST_TMP ZORV_TEST_MYSQL_PID
}
