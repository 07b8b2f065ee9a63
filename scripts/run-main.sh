#!/usr/bin/env bash
# The main job: builds the module, starts the bundled local reference service (push gateway,
# connector endpoint and HTTP API) on loopback with a freshly generated CA, writes a matching host
# profile, and asks one question through the command-line client over the long connection, then
# the same question over HTTPS as an event stream. Each answer is printed as it streams in.
#   scripts/run-main.sh ["your question"]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
question="${1:-How do I write a good summary of a long report?}"

"$here/scripts/deps.sh"
echo "== building"
"$here/scripts/build.sh" "$here/build/main" -DZOAI_BUILD_TESTS=OFF -DZOAI_BUILD_BENCH=OFF

build="$here/build/main"
run="$build/run"
rm -rf "$run"
mkdir -p "$run"
umask 077
"$here/scripts/gen-test-certs.sh" "$run/certs"

# Secrets of this run only: the long-connection and HTTP credentials, the fixed AES key material
# and the demo user's session.
rand() { openssl rand -hex 16; }
rand > "$run/access-id"
rand > "$run/sign-key"
openssl rand -hex 8 > "$run/http-access-id"
rand > "$run/http-secret-key"
openssl rand -base64 32 > "$run/aes-key"
openssl rand -hex 8 > "$run/aes-iv"
session="$(rand)"
cat > "$run/users.ini" <<INI
[users]
demo-user = $session
INI

echo "== starting the reference service"
"$build/bin/zoai-refservice" --listen 127.0.0.1:0 \
  --cert "$run/certs/server.pem" --key "$run/certs/server.key" \
  --users "$run/users.ini" \
  --access-id-file "$run/access-id" --sign-key-file "$run/sign-key" \
  --http-access-id-file "$run/http-access-id" --http-secret-key-file "$run/http-secret-key" \
  --aes-key-file "$run/aes-key" --aes-iv-file "$run/aes-iv" \
  --port-file "$run/port" >"$run/refservice.log" 2>&1 &
service=$!
trap 'kill $service 2>/dev/null || true; wait $service 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -s "$run/port" ] && break
  kill -0 $service 2>/dev/null || { cat "$run/refservice.log" >&2; exit 1; }
  sleep 0.1
done
port="$(cat "$run/port")"

cat > "$run/host-profile.ini" <<INI
[domains]
aichatserver=https://127.0.0.1:$port
aiapichatserver=https://127.0.0.1:$port
aiapichatserverv5=https://127.0.0.1:$port

[zocmc]
AiPushBizSdk.registerAuthInfo=true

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

[plugins]
root=$build/lib

[log]
file=zoai.log
level=info

[telemetry]
file=telemetry.jsonl

[registry]
file=registry.ini
INI

echo "== question: $question"
echo "== answer over the long connection:"
ZOAI_HOST_PROFILE="$run/host-profile.ini" "$build/bin/zoai-chat" --wait-ms 30000 "$question"
echo "== answer over HTTPS (event stream, body encrypted with the fixed key):"
data="$(printf '{"question": "%s", "stream": true}' "$(printf '%s' "$question" | sed 's/["\\]/\\&/g')")"
ZOAI_HOST_PROFILE="$run/host-profile.ini" "$build/bin/zoai-chat" --wait-ms 30000 \
  --params '{"use_http": true, "api_method": "post", "api_path": "/api/v1/chat"}' --data "$data"
echo "== done (log: $run/zoai.log, usage events: $run/telemetry.jsonl)"
