#!/usr/bin/env bash
# The main job: builds the module, starts the bundled local reference service (push gateway,
# connector endpoint and HTTP API) on loopback with a freshly generated CA and a matching host
# profile (scripts/run-service.sh), and asks one question through the command-line client over the
# long connection, then the same question over HTTPS as an event stream. Each answer is printed as
# it streams in; everything else is one line per stage (on a terminal, the build shows its
# progress on one more line). The build's output goes to build/main/build.log, whose last lines
# are printed when a stage fails. The job's service runs in a folder of its own,
# build/main/run-main/, so a scripts/run-service.sh running in another terminal (build/main/run/)
# keeps its folder.
#   scripts/run-main.sh ["your question"]
# By default the service's built-in assistant answers. With ZOAI_UPSTREAM set to the URL of an
# OpenAI-compatible chat-completions server (llama.cpp's server, Ollama, vLLM, a hosted service;
# see docs/refservice-upstream.md), the service forwards both turns to it, as one conversation:
#   ZOAI_UPSTREAM=http://127.0.0.1:11434/v1 ZOAI_UPSTREAM_MODEL=llama3.2 scripts/run-main.sh
#   ZOAI_UPSTREAM_API_KEY_FILE  a file holding the upstream's API key (hosted services)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
question="${1:-How do I write a good summary of a long report?}"
build="$here/build/main"
run="$build/run-main"
log="$build/build.log"
mkdir -p "$build"
: >"$log"

stage() { printf '== %s\n' "$*"; }
failed() {
  echo "main job: $1 failed; the last lines of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
}

stage "packages (scripts/deps.sh build)"
"$here/scripts/deps.sh" build >>"$log" 2>&1 || failed "installing the packages"
stage "building build/main (log: $log)"
ZOAI_BUILD_LOG="$log" "$here/scripts/build.sh" "$build" -DZOAI_BUILD_TESTS=OFF -DZOAI_BUILD_BENCH=OFF

service_options=()
# A model takes longer to answer than the built-in assistant: the long connection's default wait
# for a first section (5 s) would end the turn before the model's first token.
timeout_ms=30000
if [ -n "${ZOAI_UPSTREAM:-}" ]; then
  service_options+=(--upstream "$ZOAI_UPSTREAM")
  [ -n "${ZOAI_UPSTREAM_MODEL:-}" ] && service_options+=(--model "$ZOAI_UPSTREAM_MODEL")
  [ -n "${ZOAI_UPSTREAM_API_KEY_FILE:-}" ] && service_options+=(--api-key-file "$ZOAI_UPSTREAM_API_KEY_FILE")
  timeout_ms=120000
fi

if [ -n "${ZOAI_UPSTREAM:-}" ]; then
  stage "starting the reference service with upstream $ZOAI_UPSTREAM (scripts/run-service.sh)"
else
  stage "starting the reference service (scripts/run-service.sh)"
fi
"$here/scripts/run-service.sh" --bin "$build/bin" --run "$run" \
  -- ${service_options[@]+"${service_options[@]}"} >"$build/service.out" 2>&1 &
service=$!
trap 'kill -TERM $service 2>/dev/null || true; wait $service 2>/dev/null || true' EXIT
profile=""
for _ in $(seq 1 200); do
  profile="$(sed -n 's/^profile: //p' "$build/service.out")"
  [ -n "$profile" ] && break
  if ! kill -0 $service 2>/dev/null; then
    cat "$build/service.out" >&2
    exit 1
  fi
  sleep 0.1
done
[ -n "$profile" ] || { cat "$build/service.out" >&2; exit 1; }

# Both turns belong to one conversation, so that a model sees the first turn when it answers the
# second.
session="main-$(date +%s)-$$"
quoted="$(printf '%s' "$question" | sed 's/["\\]/\\&/g')"
stage "question: $question"
stage "answer over the long connection:"
ZOAI_HOST_PROFILE="$profile" "$build/bin/zoai-chat" --wait-ms "$timeout_ms" \
  --params "{\"timeout_ms\": $timeout_ms}" \
  --data "{\"question\": \"$quoted\", \"chat_sess_id\": \"$session\"}"
stage "answer over HTTPS (event stream, body encrypted with the fixed key):"
ZOAI_HOST_PROFILE="$profile" "$build/bin/zoai-chat" --wait-ms "$timeout_ms" \
  --params "{\"use_http\": true, \"api_method\": \"post\", \"api_path\": \"/api/v1/chat\", \"timeout_ms\": $timeout_ms}" \
  --data "{\"question\": \"$quoted\", \"stream\": true, \"chat_sess_id\": \"$session\"}"
stage "done (log: $run/zoai.log, usage events: $run/telemetry.jsonl)"
