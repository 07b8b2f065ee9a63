#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/run-service.sh and its run folder: a second run in a folder whose service is alive is
# refused and leaves the folder and the service as they were; once the service has stopped, the
# folder can be used again.
#   run_service_test.sh <source-dir> <bin-dir>
set -euo pipefail
src="$1"
bin="$2"
tmp="$(mktemp -d)"
pids=()
cleanup() {
  for pid in ${pids[@]+"${pids[@]}"}; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# Starts a service in $tmp/run; its output goes to $1. Sets started to its pid.
start() {
  "$src/scripts/run-service.sh" --bin "$bin" --run "$tmp/run" >"$1" 2>&1 &
  started=$!
  pids+=("$started")
  for _ in $(seq 1 200); do
    grep -q '^profile: ' "$1" && return 0
    kill -0 "$started" 2>/dev/null || break
    sleep 0.1
  done
  cat "$1" >&2
  fail "the service did not start"
}

start "$tmp/first.out"
first=$started
profile_before="$(cat "$tmp/run/host-profile.ini")"
port_before="$(cat "$tmp/run/port")"

status=0
"$src/scripts/run-service.sh" --bin "$bin" --run "$tmp/run" >"$tmp/second.out" 2>&1 || status=$?
[ "$status" -eq 2 ] || { cat "$tmp/second.out" >&2; fail "a second run in a live folder exited $status, not 2"; }
grep -q "a service is still running in $tmp/run" "$tmp/second.out" ||
  { cat "$tmp/second.out" >&2; fail "the refusal does not say why"; }
[ "$(cat "$tmp/run/host-profile.ini")" = "$profile_before" ] || fail "the refused run changed the profile"
[ "$(cat "$tmp/run/port")" = "$port_before" ] || fail "the refused run changed the port file"
kill -0 "$first" 2>/dev/null || fail "the first service died"
echo "a second run in a live folder is refused; the folder and its service are untouched"

kill -TERM "$first"
wait "$first" 2>/dev/null || true
start "$tmp/third.out"
[ "$(cat "$tmp/run/port")" != "" ] || fail "no port after the restart"
echo "once the service has stopped, its folder takes a new run"
