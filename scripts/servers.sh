# Sourced by scripts/run and scripts/test-servers.sh: starting the local MariaDB and Redis
# servers (and the other local stand-ins) as the user who runs the script, root or not, and
# noticing at once when one of them exits during start-up.

# The server programs live in /usr/sbin, which an ordinary user's search path lacks.
case ":$PATH:" in
  *:/usr/sbin:*) ;;
  *) PATH=$PATH:/usr/sbin:/sbin ;;
esac
export PATH

# A port that nothing uses on any address, taken below the kernel's range for outgoing
# connections (32768 and up), so that no connection's local port or TIME-WAIT entry can
# stand in the way of a server that listens on every interface.
zorv_free_port() {
  python3 - <<'PY'
import random, socket
families = [(socket.AF_INET, "0.0.0.0")]
if socket.has_ipv6:
    families.append((socket.AF_INET6, "::"))
def free(port):
    for family, addr in families:
        try:
            s = socket.socket(family, socket.SOCK_STREAM)
        except OSError:
            continue  # no IPv6 on this machine
        try:
            s.bind((addr, port))
        except OSError:
            return False
        finally:
            s.close()
    return True
for _ in range(1000):
    port = random.randrange(20000, 32000)
    if free(port):
        print(port)
        break
PY
}

# zorv_wait_up NAME PID LOG TRIES COMMAND...: runs COMMAND every 0.1 s (at most TRIES times)
# until it succeeds. When the server PID exits first, or never answers, prints the end of its
# LOG and fails.
zorv_wait_up() {
  local name=$1 pid=$2 log=$3 tries=$4 i
  shift 4
  for i in $(seq 1 "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$name exited during start-up; the end of $log:" >&2
      tail -n 20 "$log" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "$name did not answer in $((tries / 10)) s; the end of $log:" >&2
  tail -n 20 "$log" >&2
  return 1
}

# The database account of the user running the script: mariadb-install-db gives it (and
# root) socket login, which only works for the operating-system user of the same name.
zorv_db_admin() { id -un; }

# zorv_mariadb_install DATADIR LOG: a fresh data folder, reachable over the socket by the
# user running the script. --force: the machine's host name need not resolve (minimal
# machines have no hosts entry).
zorv_mariadb_install() {
  if ! mariadb-install-db --no-defaults --user="$(id -un)" --datadir="$1" \
      --auth-root-authentication-method=socket --auth-root-socket-user="$(zorv_db_admin)" \
      --skip-test-db --force >"$2" 2>&1; then
    echo "mariadb-install-db failed; the end of $2:" >&2
    tail -n 20 "$2" >&2
    return 1
  fi
}

# zorv_mariadb_client SOCKET [ARGS...]: the admin client over the socket.
zorv_mariadb_client() {
  local sock=$1
  shift
  mariadb --no-defaults -u"$(zorv_db_admin)" --socket="$sock" "$@"
}

# zorv_mariadb_start DATADIR PORT SOCKET LOG [MARIADBD-OPTION...]: starts mariadbd in the
# background and waits until it answers; sets ZORV_STARTED_PID to its pid. Fails (with the
# log's tail) when it exits or does not come up in 60 s.
zorv_mariadb_start() {
  local datadir=$1 port=$2 sock=$3 log=$4
  shift 4
  mariadbd --no-defaults --user="$(id -un)" --datadir="$datadir" --socket="$sock" \
      --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
      --pid-file="$datadir/mariadbd.pid" --skip-log-bin "$@" >"$log" 2>&1 </dev/null &
  ZORV_STARTED_PID=$!
  zorv_wait_up mariadbd "$ZORV_STARTED_PID" "$log" 600 \
      zorv_mariadb_client "$sock" -e 'select 1' || { kill "$ZORV_STARTED_PID" 2>/dev/null; return 1; }
}

# zorv_redis_start PORT DIR LOG [REDIS-OPTION...]: starts redis-server in the background (not
# as a daemon, so its pid is the one started here) and waits until it answers on PORT; sets
# ZORV_STARTED_PID.
zorv_redis_start() {
  local port=$1 dir=$2 log=$3
  shift 3
  redis-server --port "$port" --bind 127.0.0.1 --dir "$dir" --daemonize no "$@" >"$log" 2>&1 </dev/null &
  ZORV_STARTED_PID=$!
  zorv_wait_up redis-server "$ZORV_STARTED_PID" "$log" 100 zorv_redis_ping "$port" \
      || { kill "$ZORV_STARTED_PID" 2>/dev/null; return 1; }
}

# Up once it answers at all: a server with a password answers NOAUTH to a bare PING.
zorv_redis_ping() {
  redis-cli -h 127.0.0.1 -p "$1" ping 2>/dev/null | grep -Eq '^(PONG|NOAUTH)'
}

# zorv_http_start NAME URL LOG COMMAND...: starts a local HTTP stand-in in the background and
# waits until URL answers (with any status); sets ZORV_STARTED_PID.
zorv_http_start() {
  local name=$1 url=$2 log=$3
  shift 3
  "$@" >"$log" 2>&1 </dev/null &
  ZORV_STARTED_PID=$!
  zorv_wait_up "$name" "$ZORV_STARTED_PID" "$log" 100 curl -sS -o /dev/null "$url" \
      || { kill "$ZORV_STARTED_PID" 2>/dev/null; return 1; }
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
