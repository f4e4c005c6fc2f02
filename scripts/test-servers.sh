# Sourced by scripts/test: starts a throwaway MariaDB and Redis on spare loopback
# ports and exports where they are (ZORV_TEST_*), stopped again by stop_test_servers.

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

start_test_servers() {
  ZORV_TEST_TMP=$(mktemp -d /tmp/zorv-test.XXXXXX)
  export ZORV_TEST_TMP
  local root; root=$(pwd)

  # MariaDB
  local db="$ZORV_TEST_TMP/mysql"
  mkdir -p "$db"
  export ZORV_TEST_MYSQL_HOST=127.0.0.1
  ZORV_TEST_MYSQL_PORT=$(free_port); export ZORV_TEST_MYSQL_PORT
  export ZORV_TEST_MYSQL_USER=zorv
  ZORV_TEST_MYSQL_PASSWORD=$(openssl rand -hex 12); export ZORV_TEST_MYSQL_PASSWORD
  export ZORV_TEST_MYSQL_DB=zorv_test
  export ZORV_TEST_MYSQL_SOCKET="$db/mysqld.sock"
  mariadb-install-db --no-defaults --user=root --datadir="$db/data" \
      --auth-root-authentication-method=socket >"$ZORV_TEST_TMP/mysql-install.log" 2>&1
  mariadbd --no-defaults --user=root --datadir="$db/data" --socket="$ZORV_TEST_MYSQL_SOCKET" \
      --port="$ZORV_TEST_MYSQL_PORT" --bind-address=127.0.0.1 --pid-file="$db/mysqld.pid" \
      --max-allowed-packet=512M --innodb-buffer-pool-size=256M --skip-log-bin \
      >"$ZORV_TEST_TMP/mysqld.log" 2>&1 &
  ZORV_TEST_MYSQL_PID=$!
  export ZORV_TEST_MYSQL_PID
  local i
  for i in $(seq 1 120); do
    mariadb --no-defaults -uroot --socket="$ZORV_TEST_MYSQL_SOCKET" -e 'select 1' >/dev/null 2>&1 && break
    sleep 0.5
  done
  mariadb --no-defaults -uroot --socket="$ZORV_TEST_MYSQL_SOCKET" <<SQL
CREATE DATABASE $ZORV_TEST_MYSQL_DB CHARACTER SET utf8mb4;
CREATE USER '$ZORV_TEST_MYSQL_USER'@'%' IDENTIFIED BY '$ZORV_TEST_MYSQL_PASSWORD';
GRANT ALL ON $ZORV_TEST_MYSQL_DB.* TO '$ZORV_TEST_MYSQL_USER'@'%';
FLUSH PRIVILEGES;
SQL
  if [ -f "$root/schema/zorv.sql" ]; then
    mariadb --no-defaults -uroot --socket="$ZORV_TEST_MYSQL_SOCKET" "$ZORV_TEST_MYSQL_DB" <"$root/schema/zorv.sql"
  fi

  # Redis: one with a password, one without.
  export ZORV_TEST_REDIS_HOST=127.0.0.1
  ZORV_TEST_REDIS_PORT=$(free_port); export ZORV_TEST_REDIS_PORT
  ZORV_TEST_REDIS_PASSWORD=$(openssl rand -hex 12); export ZORV_TEST_REDIS_PASSWORD
  ZORV_TEST_REDIS_NOPASS_PORT=$(free_port); export ZORV_TEST_REDIS_NOPASS_PORT
  redis-server --port "$ZORV_TEST_REDIS_PORT" --bind 127.0.0.1 --requirepass "$ZORV_TEST_REDIS_PASSWORD" \
      --dir "$ZORV_TEST_TMP" --save '' --appendonly no --daemonize yes \
      --pidfile "$ZORV_TEST_TMP/redis.pid" --logfile "$ZORV_TEST_TMP/redis.log"
  redis-server --port "$ZORV_TEST_REDIS_NOPASS_PORT" --bind 127.0.0.1 \
      --dir "$ZORV_TEST_TMP" --save '' --appendonly no --daemonize yes \
      --pidfile "$ZORV_TEST_TMP/redis-nopass.pid" --logfile "$ZORV_TEST_TMP/redis-nopass.log"
  for i in $(seq 1 40); do
    redis-cli -p "$ZORV_TEST_REDIS_NOPASS_PORT" ping >/dev/null 2>&1 && \
    redis-cli -p "$ZORV_TEST_REDIS_PORT" -a "$ZORV_TEST_REDIS_PASSWORD" --no-auth-warning ping >/dev/null 2>&1 && break
    sleep 0.25
  done
  echo "test servers: mariadb on $ZORV_TEST_MYSQL_PORT, redis on $ZORV_TEST_REDIS_PORT and $ZORV_TEST_REDIS_NOPASS_PORT"
}

stop_test_servers() {
  local f
  for f in "$ZORV_TEST_TMP/redis.pid" "$ZORV_TEST_TMP/redis-nopass.pid"; do
    [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
  done
  if [ -n "${ZORV_TEST_MYSQL_PID:-}" ]; then
    kill "$ZORV_TEST_MYSQL_PID" 2>/dev/null || true
    wait "$ZORV_TEST_MYSQL_PID" 2>/dev/null || true
  fi
  rm -rf "$ZORV_TEST_TMP"
}
