#!/usr/bin/env bash
# End to end through scripts/run with the programs of a build folder (ZORV_BUILD_DIR), on
# spare loopback ports and a run folder of its own:
#   - the example requests of the README, as written there, answer as the README says;
#   - a file uploaded through "/zorvfs" comes back byte for byte (the local cloud takes it);
#   - a lecture submitted through "/ready/go" ends SUCCEEDED;
#   - a second start on the same run folder says an instance is running and leaves the first
#     one whole (its Redis still up, its logins still answered 200);
#   - SIGTERM stops every server the script started;
#   - a MariaDB that cannot start is reported with its log's tail within 5 seconds.
#
#   ZORV_BUILD_DIR=build scripts/tests/run_e2e_test.sh
set -uo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
. "$src/scripts/servers.sh"
: "${ZORV_BUILD_DIR:?the build folder with zorv-server, brellmox, ambry-local and cloud-local}"
export ZORV_BUILD_DIR ZORV_SKIP_BUILD=1

work=$(mktemp -d "${TMPDIR:-/tmp}/zorv-run-e2e.XXXXXX")
run=$work/run
export ZORV_RUN_DIR=$run
ZORV_PORT=$(zorv_free_port)
ZORV_MYSQL_PORT=$(zorv_free_port)
ZORV_REDIS_PORT=$(zorv_free_port)
ZORV_AMBRY_PORT=$(zorv_free_port)
ZORV_CLOUD_PORT=$(zorv_free_port)
ZORV_BRELLMOX_PORT=$(zorv_free_port)
export ZORV_PORT ZORV_MYSQL_PORT ZORV_REDIS_PORT ZORV_AMBRY_PORT ZORV_CLOUD_PORT ZORV_BRELLMOX_PORT
unset ZORV_CLOUD_URL
base=http://127.0.0.1:$ZORV_PORT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
first=
finish() {
  if [ -n "$first" ] && kill -0 "$first" 2>/dev/null; then
    kill -TERM "$first"
    wait "$first" 2>/dev/null
  fi
  rm -rf "$work"
}
trap finish EXIT

# start_run LOG: scripts/run in the background (pid in $started).
start_run() {
  "$src/scripts/run" >"$1" 2>&1 </dev/null &
  started=$!
}

# wait_listening LOG PID: until the server says it listens (at most 120 s).
wait_listening() {
  local i
  for i in $(seq 1 1200); do
    grep -q '^listening on ' "$1" && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  echo "scripts/run did not get to listening; its output:" >&2
  tail -n 30 "$1" >&2
  return 1
}

start_run "$work/first.log"
first=$started
wait_listening "$work/first.log" "$first" || exit 1
grep -q "cloud-local on http://127.0.0.1:$ZORV_CLOUD_PORT" "$work/first.log" || fail "the local cloud was not started"

# ---- the README's example requests, as written, from a folder holding run/ ----
examples=$(awk '/^### Example requests/ {on = 1; next} on && /^```sh/ {inblock = 1; next}
                inblock && /^```/ {exit} inblock {print}' "$src/README.md")
[ -n "$examples" ] || fail "no example requests in README.md"
mkdir -p "$work/newcomer"
ln -s "$run" "$work/newcomer/run"
out=$(cd "$work/newcomer" && bash -e -c "${examples//localhost:8823/127.0.0.1:$ZORV_PORT}" 2>&1)
echo "$out"
[ "$(grep -c '"code": 10200' <<<"$out")" -ge 3 ] || fail "the scene and lecture-list examples did not answer 10200"
grep -q '"is_full": true' <<<"$out" || fail "the scene read back is not a full scene"
grep -q 'fetched as uploaded' <<<"$out" || fail "the file fetched differs from the file uploaded"

# ---- a larger file through "/zorvfs": several blocks, through the local cloud ----
token=$(cat "$run/access.token")
head -c 9000001 /dev/urandom >"$work/big.bin"
id=$(curl -s -F file=@"$work/big.bin" -F creator_id=e2e -F path=/e2e "$base/zorvfs/file/upload?token=$token" |
     python3 -c 'import json, sys; print(json.load(sys.stdin)["data"])')
curl -s -d fileId="$id" -d token="$token" "$base/zorvfs/file/meta/file" -o "$work/big.back"
cmp -s "$work/big.bin" "$work/big.back" || fail "a 9 MB file did not come back byte for byte"
[ "$(ls "$run/cloud/blocks" | wc -l)" -ge 3 ] || fail "the local cloud holds fewer blocks than the file has"

# ---- a lecture through "/ready/go" ----
ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440 -t 12 \
    -c:v libx264 -pix_fmt yuv420p -c:a aac "$work/part.mp4" || fail "no test video"
echo model >"$work/part.model"
content='{"name":"e2e","lecturerId":"l1","description":"d","dyxName":"x","appId":1,"clientName":"c",'
content+='"content":[{"videoName":"'$work/part.mp4'","modelName":"'$work/part.model'","duration":12,"modelOffset":0}]}'
curl -s -o /dev/null -w '%{http_code}' --data-urlencode "content=$content" "$base/ready/go" | grep -q 200 ||
    fail "/ready/go did not take the lecture"
status=
for _ in $(seq 1 180); do
  status=$(zorv_mariadb_client "$run/mysql/mysqld.sock" zorv -N -e \
      "select status from lecture_submit_local where lectureName = 'e2e'" 2>/dev/null)
  [ "$status" = SUCCEEDED ] || [ "$status" = FAILED ] && break
  sleep 1
done
[ "$status" = SUCCEEDED ] || fail "the lecture ended '$status', not SUCCEEDED"
curl -s "$base/storage/lecture/list?token=$token" | grep -q '"name": "e2e"' || fail "the lecture is not listed"

# ---- a second start on the same run folder ----
hash=$(python3 -W ignore -c 'import crypt; print(crypt.crypt("secret-pw", crypt.mksalt(crypt.METHOD_BLOWFISH)))')
zorv_mariadb_client "$run/mysql/mysqld.sock" zorv -e \
    "insert into auth_user (id, name, password, email, enabled) values (7, 'e2e', '$hash', 'e2e@example.com', 1)"
login() { curl -s -o /dev/null -w '%{http_code}' -d email=e2e@example.com -d password=secret-pw "$base/storage/user/login"; }
[ "$(login)" = 200 ] || fail "login before the second start did not answer 200"
# redis-server names itself by its address once it runs.
redis_pids() { ps -eo pid,args | awk -v a="127.0.0.1:$ZORV_REDIS_PORT" '$2 == "redis-server" && $3 == a {print $1}'; }
redis_before=$(redis_pids)
t0=$(date +%s)
"$src/scripts/run" >"$work/second.log" 2>&1 </dev/null
second_status=$?
[ "$second_status" -ne 0 ] || fail "a second start succeeded"
grep -q 'already running' "$work/second.log" || fail "a second start did not say an instance is running: $(cat "$work/second.log")"
[ $(($(date +%s) - t0)) -le 5 ] || fail "a second start took more than 5 s to give up"
[ "$(redis_pids)" = "$redis_before" ] && [ -n "$redis_before" ] || fail "the first instance's Redis did not survive the second start"
[ "$(REDISCLI_AUTH=$(cat "$run/redis.pass") redis-cli -p "$ZORV_REDIS_PORT" ping 2>/dev/null)" = PONG ] ||
    fail "the first instance's Redis does not answer after the second start"
[ "$(login)" = 200 ] || fail "login after the second start did not answer 200"

# ---- SIGTERM stops everything the script started ----
kill -TERM "$first"
wait "$first" 2>/dev/null
first=
sleep 0.5
left=$(ps -eo pid,args | grep -F "$run" | grep -v grep; redis_pids)
[ -z "$left" ] || fail "left running after SIGTERM: $left"

# ---- a MariaDB that cannot start (its port taken) is reported at once ----
python3 -c 'import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); time.sleep(60)' "$ZORV_MYSQL_PORT" &
blocker=$!
sleep 0.3
t0=$(date +%s)
"$src/scripts/run" >"$work/blocked.log" 2>&1 </dev/null
blocked_status=$?
took=$(($(date +%s) - t0))
kill "$blocker" 2>/dev/null
wait "$blocker" 2>/dev/null
[ "$blocked_status" -ne 0 ] || fail "a start without MariaDB succeeded"
grep -q 'mariadbd exited during start-up; the end of' "$work/blocked.log" || fail "no report of mariadbd's exit: $(cat "$work/blocked.log")"
grep -q -i 'bind on tcp/ip port\|address already in use' "$work/blocked.log" || fail "the report does not show the log's tail"
[ "$took" -le 5 ] || fail "the failed start was reported after $took s"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "scripts/run end to end: all checks passed"
