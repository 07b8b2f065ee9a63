#!/usr/bin/env bash
# The main job: builds the module, starts the bundled local reference service (push gateway,
# connector endpoint and HTTP API) on loopback with a freshly generated CA and a matching host
# profile (scripts/run-service.sh), and asks one question through the command-line client over the
# long connection, then the same question over HTTPS as an event stream. Each answer is printed as
# it streams in; everything else is one line per stage. The build's output goes to
# build/main/build.log, whose last lines are printed when a stage fails.
#   scripts/run-main.sh ["your question"]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
question="${1:-How do I write a good summary of a long report?}"
build="$here/build/main"
run="$build/run"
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

stage "starting the reference service (scripts/run-service.sh)"
"$here/scripts/run-service.sh" --bin "$build/bin" >"$build/service.out" 2>&1 &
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

stage "question: $question"
stage "answer over the long connection:"
ZOAI_HOST_PROFILE="$profile" "$build/bin/zoai-chat" --wait-ms 30000 "$question"
stage "answer over HTTPS (event stream, body encrypted with the fixed key):"
data="$(printf '{"question": "%s", "stream": true}' "$(printf '%s' "$question" | sed 's/["\\]/\\&/g')")"
ZOAI_HOST_PROFILE="$profile" "$build/bin/zoai-chat" --wait-ms 30000 \
  --params '{"use_http": true, "api_method": "post", "api_path": "/api/v1/chat"}' --data "$data"
stage "done (log: $run/zoai.log, usage events: $run/telemetry.jsonl)"
