#!/usr/bin/env bash
# Checks what the shipped libraries of a build tree export:
#   - the module exports exactly CreateChatClient and DestroyChatClient;
#   - the push SDK plug-in exactly CloudNotifyManagerInstance;
#   - the installed host runtime (installed-host/libzoaihost.so, made with host/zoaihost.map)
#     exports every symbol of the host runtime that the module, the plug-in and zoai-chat import.
#     The build tree's own libzoaihost exports everything, so that they link and run there
#     whatever the map says; this is where a missing line in the map shows.
#   scripts/check-exports.sh <build-dir>
set -euo pipefail
build="$1"
status=0

defined() { nm -D --defined-only "$1" | awk '$2 ~ /^[TWVDBRiu]$/ {print $3}' | sort -u; }
exactly() {
  local lib="$1" want="$2" got
  got="$(defined "$lib" | tr '\n' ' ')"
  if [ "$got" != "$want " ]; then
    echo "exports: unexpected exports of $lib: $got" >&2
    status=1
  else
    echo "exports: $(basename "$lib"): $want"
  fi
}

exactly "$build/lib/libzoaichatclient.so" "CreateChatClient DestroyChatClient"
plugin="$(find "$build/lib" -path '*/addons/zoaipushsdk/libzoaipushsdk.so' -print -quit)"
[ -n "$plugin" ] || { echo "exports: no push SDK plug-in under $build/lib" >&2; exit 1; }
exactly "$plugin" "CloudNotifyManagerInstance"

installed="$build/installed-host/libzoaihost.so"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
defined "$build/lib/libzoaihost.so" >"$tmp/host"
defined "$installed" >"$tmp/exported"
users=("$build/lib/libzoaichatclient.so" "$plugin")
[ -x "$build/bin/zoai-chat" ] && users+=("$build/bin/zoai-chat")
for user in "${users[@]}"; do
  nm -D --undefined-only "$user" | awk '{print $NF}' | sort -u | comm -12 - "$tmp/host" >"$tmp/imports"
  comm -23 "$tmp/imports" "$tmp/exported" >"$tmp/missing"
  if [ -s "$tmp/missing" ]; then
    echo "exports: $(basename "$user") imports from libzoaihost what the installed one does not export" \
      "(add it to host/zoaihost.map):" >&2
    c++filt <"$tmp/missing" | sed 's/^/  /' >&2
    status=1
  fi
done
[ "$status" -ne 0 ] || echo "exports: the installed libzoaihost exports $(wc -l <"$tmp/exported")" \
  "symbols, every one that the module, the plug-in and zoai-chat import"
exit "$status"
