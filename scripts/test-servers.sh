# Sourced by scripts/test (and by anyone's test run): starts a throwaway MariaDB and two
# Redis servers (one with a password, one without) on spare loopback ports, with fresh
# random passwords, the schema loaded, and exports where they are:
#   ZORV_TEST_MYSQL_{HOST,PORT,USER,PASSWORD,DB,SOCKET,PID,ADMIN}
#   ZORV_TEST_REDIS_{HOST,PORT,PASSWORD,NOPASS_PORT}
#   ZORV_TEST_TMP (the throwaway folder)
# stop_test_servers stops all three by pid and removes the folder.
#
#   . scripts/test-servers.sh; start_test_servers || exit 1; ...; stop_test_servers
#
# The servers come from Debian's packages (mariadb-server, redis-server). They run as the user
# running the tests, root or not: everything lives under ZORV_TEST_TMP, and the database
# admin account (ZORV_TEST_MYSQL_ADMIN) is that user's, reached over the socket.
# A start that fails stops what it had started and removes the folder.

ZORV_TEST_SCRIPTS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ZORV_TEST_ROOT=$(dirname "$ZORV_TEST_SCRIPTS_DIR")
. "$ZORV_TEST_SCRIPTS_DIR/servers.sh"

start_test_servers() {
  ZORV_TEST_TMP=$(mktemp -d /tmp/zorv-test.XXXXXX) || return 1
  export ZORV_TEST_TMP
  # A start that fails half-way stops what it started and leaves no folder behind.
  _zorv_start_test_servers || { stop_test_servers; return 1; }
}

_zorv_start_test_servers() {
  # MariaDB, tuned for throwaway data (nothing here needs to survive a crash).
  local db="$ZORV_TEST_TMP/mysql"
  mkdir -p "$db"
  export ZORV_TEST_MYSQL_HOST=127.0.0.1
  ZORV_TEST_MYSQL_PORT=$(zorv_free_port); export ZORV_TEST_MYSQL_PORT
  export ZORV_TEST_MYSQL_USER=zorv
  ZORV_TEST_MYSQL_PASSWORD=$(openssl rand -hex 12); export ZORV_TEST_MYSQL_PASSWORD
  export ZORV_TEST_MYSQL_DB=zorv_test
  export ZORV_TEST_MYSQL_SOCKET="$db/mysqld.sock"
  zorv_mariadb_install "$db/data" "$ZORV_TEST_TMP/mysql-install.log" || return 1
  zorv_mariadb_start "$db/data" "$ZORV_TEST_MYSQL_PORT" "$ZORV_TEST_MYSQL_SOCKET" \
      "$ZORV_TEST_TMP/mysqld.log" --max-allowed-packet=1G \
      --innodb-buffer-pool-size=128M --innodb-log-file-size=48M \
      --innodb-flush-log-at-trx-commit=2 --sync-binlog=0 --innodb-doublewrite=0 \
      --innodb-buffer-pool-dump-at-shutdown=0 --innodb-buffer-pool-load-at-startup=0 \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
      --max-connections=500 || return 1
  export ZORV_TEST_MYSQL_PID=$ZORV_STARTED_PID
  # The account that may log in over the socket (the user running the tests), for the
  # tests that restart the server.
  ZORV_TEST_MYSQL_ADMIN=$(zorv_db_admin); export ZORV_TEST_MYSQL_ADMIN

  # Only the test user, reachable over TCP from loopback; no anonymous accounts.
  zorv_mariadb_client "$ZORV_TEST_MYSQL_SOCKET" <<SQL || return 1
DELETE FROM mysql.global_priv WHERE User = '';
CREATE DATABASE $ZORV_TEST_MYSQL_DB CHARACTER SET utf8mb4;
CREATE USER '$ZORV_TEST_MYSQL_USER'@'127.0.0.1' IDENTIFIED BY '$ZORV_TEST_MYSQL_PASSWORD';
CREATE USER '$ZORV_TEST_MYSQL_USER'@'localhost' IDENTIFIED BY '$ZORV_TEST_MYSQL_PASSWORD';
GRANT ALL ON $ZORV_TEST_MYSQL_DB.* TO '$ZORV_TEST_MYSQL_USER'@'127.0.0.1';
GRANT ALL ON $ZORV_TEST_MYSQL_DB.* TO '$ZORV_TEST_MYSQL_USER'@'localhost';
FLUSH PRIVILEGES;
SQL
  if [ -f "$ZORV_TEST_ROOT/schema/zorv.sql" ]; then
    zorv_mariadb_client "$ZORV_TEST_MYSQL_SOCKET" "$ZORV_TEST_MYSQL_DB" \
        <"$ZORV_TEST_ROOT/schema/zorv.sql" || { echo "schema/zorv.sql failed to load" >&2; return 1; }
  fi

  # Redis: one with a password, one without.
  export ZORV_TEST_REDIS_HOST=127.0.0.1
  ZORV_TEST_REDIS_PORT=$(zorv_free_port); export ZORV_TEST_REDIS_PORT
  ZORV_TEST_REDIS_PASSWORD=$(openssl rand -hex 12); export ZORV_TEST_REDIS_PASSWORD
  ZORV_TEST_REDIS_NOPASS_PORT=$(zorv_free_port); export ZORV_TEST_REDIS_NOPASS_PORT
  zorv_redis_start "$ZORV_TEST_REDIS_PORT" "$ZORV_TEST_TMP" "$ZORV_TEST_TMP/redis.log" \
      --requirepass "$ZORV_TEST_REDIS_PASSWORD" --save '' --appendonly no \
      --pidfile "$ZORV_TEST_TMP/redis.pid" || return 1
  ZORV_TEST_REDIS_PID=$ZORV_STARTED_PID
  zorv_redis_start "$ZORV_TEST_REDIS_NOPASS_PORT" "$ZORV_TEST_TMP" "$ZORV_TEST_TMP/redis-nopass.log" \
      --protected-mode no --save '' --appendonly no \
      --pidfile "$ZORV_TEST_TMP/redis-nopass.pid" || return 1
  ZORV_TEST_REDIS_NOPASS_PID=$ZORV_STARTED_PID
  echo "test servers: mariadb on $ZORV_TEST_MYSQL_PORT, redis on $ZORV_TEST_REDIS_PORT and $ZORV_TEST_REDIS_NOPASS_PORT"
}

stop_test_servers() {
  [ -n "${ZORV_TEST_TMP:-}" ] || return 0
  zorv_stop_pid "${ZORV_TEST_REDIS_PID:-}" "$ZORV_TEST_TMP/redis.pid"
  zorv_stop_pid "${ZORV_TEST_REDIS_NOPASS_PID:-}" "$ZORV_TEST_TMP/redis-nopass.pid"
  zorv_stop_pid "${ZORV_TEST_MYSQL_PID:-}" "$ZORV_TEST_TMP/mysql/data/mariadbd.pid"
  rm -rf "$ZORV_TEST_TMP"
  unset ZORV_TEST_TMP ZORV_TEST_MYSQL_PID ZORV_TEST_REDIS_PID ZORV_TEST_REDIS_NOPASS_PID
}
