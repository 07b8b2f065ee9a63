#!/usr/bin/env bash
# The main job: builds the module, starts the bundled local reference service (push gateway and
# connector endpoint) on loopback with a freshly generated CA, writes a matching host profile, and
# asks one question through the command-line client over the long connection. The answer is
# printed as it streams in.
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

# Secrets of this run only: the long-connection credentials and the demo user's session.
rand() { openssl rand -hex 16; }
rand > "$run/access-id"
rand > "$run/sign-key"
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
echo "== answer:"
ZOAI_HOST_PROFILE="$run/host-profile.ini" "$build/bin/zoai-chat" --wait-ms 30000 "$question"
echo "== done (log: $run/zoai.log, usage events: $run/telemetry.jsonl)"
