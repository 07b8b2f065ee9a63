#!/usr/bin/env bash
# The module exports exactly CreateChatClient and DestroyChatClient.
set -euo pipefail
lib="$1"
got="$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWVDBR]$/ {print $3}' | sort | tr '\n' ' ')"
want="CreateChatClient DestroyChatClient "
if [ "$got" != "$want" ]; then
  echo "unexpected exports of $lib: $got" >&2
  exit 1
fi
echo "exports: $got"
