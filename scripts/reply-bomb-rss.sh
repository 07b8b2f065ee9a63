#!/usr/bin/env bash
# By hand: the client's peak resident size against hostile replies with the default limits (a
# unit of at most 32 MiB, the key service's answer at most 64 KiB), on both HTTP transports: a real
# 4 GiB gzip bomb and its deflate twin, a unit that never ends, a 4 GiB gzip bomb as the key
# service's answer (beside a small one, for what a key fetch costs by itself), and a flood of
# empty lines (with how late the request's time-out fired), a 16 MiB header line, and a flood of
# small answers beside a request that hears nothing (with how late that one's time-out fired).
# The server runs in a process of its own; the client stops itself above 4 GiB resident.
#   scripts/reply-bomb-rss.sh [build dir]           default build/dev (built if needed)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/dev}"
cmake --build "$build" --target http_reply_bomb_rss >/dev/null
tool="$build/bin/http_reply_bomb_rss"
export ZOAI_HOST_PROFILE= QT_QPA_PLATFORM=offscreen

ports="$(mktemp)"
"$tool" serve >"$ports" &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -f "$ports"' EXIT
# Packing the bombs takes the server a while.
for _ in $(seq 1 600); do
  [ -s "$ports" ] && break
  sleep 0.2
done
port="$(head -n1 "$ports")"
[ -n "$port" ] || { echo "the server did not start" >&2; exit 1; }

for transport in curl qt; do
  for scenario in gzip-bomb deflate-bomb unit header-line key-small key-gzip-bomb newline-flood unit-flood; do
    "$tool" client "https://127.0.0.1:$port" "$scenario" "$transport" || echo "$scenario $transport: exit $?"
  done
done
