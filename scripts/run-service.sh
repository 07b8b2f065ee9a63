#!/usr/bin/env bash
# Starts the local reference service (push gateway, connector endpoint, key service and chat API)
# on loopback with a freshly made CA, fresh credentials and a host profile that matches them,
# prints the profile's path, and runs until Ctrl-C (or SIGTERM).
#   scripts/run-service.sh [--bin DIR] [--run DIR] [-- zoai-refservice options...]
#     --bin DIR  the folder of zoai-refservice: a build tree's bin/ or an installation's bin/
#                (default build/main/bin, built first when it is missing)
#     --run DIR  the folder for the CA, the credentials, the profile and the logs (default
#                build/main/run). It is emptied first, so it must be missing, empty, or a run
#                folder that this script made; and no service may be running in it still
#                (another run-service.sh: stop that one first, or choose another folder).
#     after --    options for every request of the run, e.g. -- --shuffle --delay-ms 200
# Its first line on stdout, once the service listens, is "profile: <absolute path>". Then, in
# another terminal:
#   ZOAI_HOST_PROFILE=build/main/run/host-profile.ini build/main/bin/zoai-chat "what is new?"
# The run folder keeps the module's log (zoai.log), the usage events (telemetry.jsonl) and the
# service's own log (refservice.log). The credentials in it are this run's only.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$here/build/main/bin"
run="$here/build/main/run"
own_run=1
options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin="${2:?--bin needs a folder}"; shift 2 ;;
    --run) run="${2:?--run needs a folder}"; own_run=0; shift 2 ;;
    --) shift; options=("$@"); break ;;
    -h | --help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    *) echo "run-service: unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done

if [ ! -x "$bin/zoai-refservice" ]; then
  if [ "$bin" != "$here/build/main/bin" ]; then
    echo "run-service: no zoai-refservice in $bin" >&2
    exit 2
  fi
  echo "run-service: building build/main first (log: build/main/build.log)"
  "$here/scripts/deps.sh" build
  ZOAI_BUILD_LOG="$here/build/main/build.log" "$here/scripts/build.sh" "$here/build/main" \
    -DZOAI_BUILD_TESTS=OFF -DZOAI_BUILD_BENCH=OFF
fi

# Never empty a folder that holds something else: --run may point anywhere.
marker=".zoai-service-run"
if [ "$own_run" -eq 0 ] && [ -d "$run" ] && [ -n "$(ls -A "$run")" ] && [ ! -f "$run/$marker" ]; then
  echo "run-service: $run is not empty and was not made by this script; choose another --run" >&2
  exit 2
fi
mkdir -p "$run"
run="$(cd "$run" && pwd)"
# The folder belongs to one service at a time: this script and the service it starts hold a lock
# on a file in it for as long as either lives, so a second run cannot empty the folder under a
# service that still uses it.
lock="$run/.zoai-service-lock"
exec 9>>"$lock"
if ! flock -n 9; then
  holder="$(cat "$run/service.pid" 2>/dev/null || true)"
  echo "run-service: a service is still running in $run${holder:+ (pid $holder)}; stop it" \
    "(Ctrl-C in its terminal) or choose another --run" >&2
  exit 2
fi
find "$run" -mindepth 1 -maxdepth 1 ! -name "$(basename "$lock")" -exec rm -rf {} +
touch "$run/$marker"
umask 077
"$here/scripts/gen-test-certs.sh" "$run/certs"

# Secrets of this run only: the long-connection and HTTP credentials, the fixed AES key material
# and the demo user's session.
rand() { openssl rand -hex 16; }
rand >"$run/access-id"
rand >"$run/sign-key"
openssl rand -hex 8 >"$run/http-access-id"
rand >"$run/http-secret-key"
openssl rand -base64 32 >"$run/aes-key"
openssl rand -hex 8 >"$run/aes-iv"
session="$(rand)"
cat >"$run/users.ini" <<INI
[users]
demo-user = $session
INI

"$bin/zoai-refservice" --listen 127.0.0.1:0 \
  --cert "$run/certs/server.pem" --key "$run/certs/server.key" \
  --users "$run/users.ini" \
  --access-id-file "$run/access-id" --sign-key-file "$run/sign-key" \
  --http-access-id-file "$run/http-access-id" --http-secret-key-file "$run/http-secret-key" \
  --aes-key-file "$run/aes-key" --aes-iv-file "$run/aes-iv" \
  --port-file "$run/port" ${options[@]+"${options[@]}"} >"$run/refservice.log" 2>&1 &
service=$!
echo "$service" >"$run/service.pid"
stop() {
  kill "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
}
trap stop EXIT
trap 'exit 0' INT TERM
for _ in $(seq 1 100); do
  [ -s "$run/port" ] && break
  if ! kill -0 "$service" 2>/dev/null; then
    echo "run-service: the service did not start; its log:" >&2
    cat "$run/refservice.log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$run/port" ]; then
  echo "run-service: the service wrote no port within 10 s; its log: $run/refservice.log" >&2
  exit 1
fi
port="$(cat "$run/port")"

# The push SDK plug-in is found beside libzoaihost (lib/addons/zoaipushsdk/), in a build tree and
# in an installation alike, so the profile names no plug-in root.
cat >"$run/host-profile.ini.tmp" <<INI
[domains]
aichatserver=https://127.0.0.1:$port
aiapichatserver=https://127.0.0.1:$port
aiapichatserverv5=https://127.0.0.1:$port

[zocmc]
AiPushBizSdk.registerAuthInfo=true

[cloud]
128.67952={"is_open_proxy": false}

[account]
user_id=demo-user
session_id=$session
signed_in=true
user_type=1
nick_name=Demo

[credentials]
tcp_access_id=$(cat "$run/access-id")
tcp_sign_key=$(cat "$run/sign-key")
http_access_id=$(cat "$run/http-access-id")
http_secret_key=$(cat "$run/http-secret-key")
aes_key=$(cat "$run/aes-key")
aes_iv=$(cat "$run/aes-iv")

[tls]
ca_file=certs/ca.pem

[log]
file=zoai.log
level=info

[telemetry]
file=telemetry.jsonl

[registry]
file=registry.ini
INI
# Complete before anyone can read it.
mv "$run/host-profile.ini.tmp" "$run/host-profile.ini"

echo "profile: $run/host-profile.ini"
echo "reference service on https://127.0.0.1:$port (log: $run/refservice.log); Ctrl-C stops it"
set +e
wait "$service"
status=$?
set -e
echo "run-service: the service ended with status $status; the last lines of its log:" >&2
tail -n 20 "$run/refservice.log" >&2
exit 1
