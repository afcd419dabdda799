#!/usr/bin/env bash
# Compares, in one run with wrk, an authenticated GET /api/v1/me on the daemon
# (token validation, permission resolution, JSON answer) with a bare
# Boost.Beast server that answers the very bytes the daemon answers (status
# line, header and body, captured once), on as many I/O threads as the
# daemon's server starts with (bench/http_bench beast); and, as a second
# pair, a trivial handler on our server core with the bare server answering
# the same 21-byte ping. The four take turns for a few rounds (medians
# reported). Then the latency of GET /api/v1/me while 32 logins (argon2id
# verifications) run all the time beside it, against its idle latency, and
# the logins' own rate with and without that load. Idle and storm windows
# alternate for a few rounds, so that a change in the host's other load
# between them shows in the rounds' spread rather than in the ratio; the
# medians are reported.
#   bash bench/api_me.sh [build-dir] [connections] [seconds] [rounds]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
conns=${2:-64}
secs=${3:-10}
rounds=${4:-3}
threads=$(( $(nproc) < 4 ? $(nproc) : 4 ))

work=$(mktemp -d /tmp/lw-bench.XXXXXX)
chmod 0755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$here/scripts/test-services" stop "$work"
  rm -rf "$work"
}
trap cleanup EXIT
eval "$("$here/scripts/test-services" start "$work")"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
api_port=$(free_port)
bare_port=$(free_port)
beast_port=$(free_port)
psql "$LW_TEST_PG_URL" -qc "CREATE DATABASE lw_bench" >/dev/null

mkdir -p "$work/etc/secrets"
echo unused >"$work/etc/secrets/db_password"
head -c 48 /dev/urandom | base64 >"$work/etc/secrets/jwt"
head -c 24 /dev/urandom | base64 | tr -d '\n' >"$work/etc/secrets/data_key"
printf 'email=bench@example.com\npassword=bench-password\n' >"$work/etc/secrets/bootstrap_admin"
cat >"$work/etc/lumenward.yaml" <<YAML
server: {api: {bind: 127.0.0.1, port: $api_port}}
database: {host: 127.0.0.1, port: $LW_TEST_PG_PORT, name: lw_bench, user: postgres, password_file: $work/etc/secrets/db_password}
redis: {addr: "$LW_TEST_REDIS_ADDR", key_prefix: bench}
auth: {jwt: {signing_key_file: $work/etc/secrets/jwt, issuer: lumenward, access_ttl: 1h}}
encryption: {data_key_file: $work/etc/secrets/data_key, key_version: 1}
maps: {asset_dir: $work/maps}
live: {enabled: false}
webrtc: {enabled: false}
YAML

"$build/cmd/lumenwardd/lumenwardd" -config "$work/etc/lumenward.yaml" >"$work/daemon.log" 2>&1 &
pids+=($!)
"$build/bench/http_bench" "$bare_port" "$threads" >/dev/null 2>&1 &
pids+=($!)
"$build/bench/http_bench" "$beast_port" "$threads" beast >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q '"listening"' "$work/daemon.log" && break; sleep 0.1; done
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$bare_port/api/v1/ping" && break; sleep 0.1; done
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$beast_port/api/v1/ping" && break; sleep 0.1; done

token=$(curl -s -X POST "http://127.0.0.1:$api_port/api/v1/auth/login" -H 'Content-Type: application/json' \
  -d '{"email":"bench@example.com","password":"bench-password"}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["access_token"])')

# The daemon's whole answer to GET /api/v1/me, byte for byte, for the bare
# server to send.
python3 - "$api_port" "$token" >"$work/me.answer" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(f"GET /api/v1/me HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {sys.argv[2]}\r\n\r\n".encode())
buf = b""
while b"\r\n\r\n" not in buf:
    buf += s.recv(65536)
head, _, body = buf.partition(b"\r\n\r\n")
n = next(int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:"))
while len(body) < n:
    body += s.recv(65536)
sys.stdout.buffer.write(head + b"\r\n\r\n" + body[:n])
PY
me_beast_port=$(free_port)
"$build/bench/http_bench" "$me_beast_port" "$threads" beast "$work/me.answer" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$me_beast_port/" && break; sleep 0.1; done
echo "GET /api/v1/me answers $(wc -c <"$work/me.answer") bytes ($(python3 -c "import sys; d=open(sys.argv[1],'rb').read(); h=d.index(b'\r\n\r\n')+4; print(f'{h} header, {len(d)-h} body')" "$work/me.answer"))"

rate() { awk '/Requests\/sec/ {print $2}'; }
lat99() { awk '$1=="99%" {print $2}'; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
http_threads() { grep -l '^lw-http' /proc/"$1"/task/*/comm 2>/dev/null | wc -l; }
echo "wrk: $threads threads, $conns connections, ${secs}s each, $rounds rounds; bare servers on $threads I/O threads"
: >"$work/me" >"$work/core" >"$work/beast" >"$work/mebeast"
for round in $(seq 1 "$rounds"); do
  me_out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$api_port/api/v1/me")
  mb_out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$me_beast_port/api/v1/me")
  core_out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "http://127.0.0.1:$bare_port/api/v1/ping")
  beast_out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "http://127.0.0.1:$beast_port/api/v1/ping")
  m=$(echo "$me_out" | rate); mb=$(echo "$mb_out" | rate); c=$(echo "$core_out" | rate); b=$(echo "$beast_out" | rate)
  echo "$m" >>"$work/me"; echo "$mb" >>"$work/mebeast"; echo "$c" >>"$work/core"; echo "$b" >>"$work/beast"
  echo "round $round: /me $m req/s (p99 $(echo "$me_out" | lat99)), bare Beast same bytes $mb (p99 $(echo "$mb_out" | lat99)), me/bare $(python3 -c "print(f'{$m/$mb:.2f}')"); core ping $c, bare Beast ping $b, core/bare $(python3 -c "print(f'{$c/$b:.2f}')"); daemon HTTP threads $(http_threads "${pids[0]}")"
done
me=$(median <"$work/me"); mebare=$(median <"$work/mebeast"); core=$(median <"$work/core"); bare=$(median <"$work/beast")
echo "GET /api/v1/me (authenticated):        $me req/s (median)"
echo "the same bytes from bare Beast:        $mebare req/s (median)"
echo "GET /api/v1/ping (our core):           $core req/s (median)"
echo "GET /api/v1/ping (bare Beast):         $bare req/s (median)"
python3 -c "print(f'ratio me/bare Beast: {float(\"$me\")/float(\"$mebare\"):.2f}, core/bare Beast: {float(\"$core\")/float(\"$bare\"):.2f}')"

# Login storms: 32 logins sent at once, each on its own connection; a storm
# ends when the last answer is in.
storm() {
  local t0 t1
  t0=$(date +%s.%N)
  seq 1 32 | xargs -P 32 -I{} curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
    -d '{"email":"bench@example.com","password":"bench-password"}' "http://127.0.0.1:$api_port/api/v1/auth/login"
  t1=$(date +%s.%N)
  python3 -c "print(f'{$t1 - $t0:.3f}')"
}
p99() { awk '$1=="99%" {print $2}'; }
to_ms() { python3 -c "import sys; v=sys.argv[1]; u={'us':1e-3,'ms':1,'s':1e3}; n=v.rstrip('usm'); print(float(n)*u[v[len(n):]])" "$1"; }
: >"$work/idle_p99" >"$work/storm_p99" >"$work/storm_rate" >"$work/alone" >"$work/storms.txt"
for round in $(seq 1 "$rounds"); do
  storm >>"$work/alone"
  idle_out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$api_port/api/v1/me")
  # Storms one after another while GET /me runs beside them.
  (
    end=$(( $(date +%s) + secs + 1 ))
    while [ "$(date +%s)" -lt "$end" ]; do storm; done >>"$work/storms.txt"
  ) &
  storms=$!
  sleep 0.5
  storm_out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$api_port/api/v1/me")
  wait "$storms"
  i=$(to_ms "$(echo "$idle_out" | p99)")
  t=$(to_ms "$(echo "$storm_out" | p99)")
  echo "$i" >>"$work/idle_p99"
  echo "$t" >>"$work/storm_p99"
  echo "$storm_out" | rate >>"$work/storm_rate"
  echo "round $round: GET /api/v1/me p99 idle ${i} ms, while 32 logins run ${t} ms, ratio $(python3 -c "print(f'{$t/$i:.2f}')")"
done
idle_p99=$(median <"$work/idle_p99")
storm_p99=$(median <"$work/storm_p99")
echo "GET /api/v1/me idle:                $me req/s, p99 ${idle_p99}ms (median of $rounds)"
echo "GET /api/v1/me while 32 logins run: $(median <"$work/storm_rate") req/s, p99 ${storm_p99}ms (median of $rounds)"
python3 -c "print(f'ratio p99 storm/idle: {$storm_p99/$idle_p99:.2f}')"
echo "32 logins at once, alone:           $(paste -sd' ' "$work/alone") s (median $(median <"$work/alone"))"
echo "32 logins at once, beside GET /me:  $(paste -sd' ' "$work/storms.txt") s (median $(median <"$work/storms.txt"))"

# Memory per idle keep-alive connection: after 1000 connections that settle
# the allocator, 2000 more that each asked once and then stay open, counted
# in the resident size of the daemon and of the bare server answering the
# same bytes.
idle_cost() {
  python3 - "$1" "$2" "$token" <<'PY'
import socket, sys, time
pid, port, token = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
req = f"GET /api/v1/me HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {token}\r\n\r\n".encode()
socks = []
for _ in range(1000):  # first ones: the allocator's arenas and caches settle
    s = socket.create_connection(("127.0.0.1", port)); s.sendall(req); s.recv(65536); socks.append(s)
time.sleep(0.5)
before = rss()
for _ in range(2000):
    s = socket.create_connection(("127.0.0.1", port)); s.sendall(req)
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(65536)
    socks.append(s)
time.sleep(0.5)
print(f"{(rss() - before) / 2000:.0f}")
PY
}
d=$(idle_cost "${pids[0]}" "$api_port")
b=$(idle_cost "${pids[3]}" "$me_beast_port")
echo "memory per idle keep-alive connection: daemon $d bytes, bare Beast $b bytes, ratio $(python3 -c "print(f'{$d/$b:.2f}')")"
