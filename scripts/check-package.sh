#!/usr/bin/env bash
# Installs a build tree into a temporary prefix and builds and runs a separate project that finds
# the module with find_package(ZoAiChatClient).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
test -f "$tmp/prefix/include/zoaichatclient/IZoAiChatClient.h"
cmake -S "$here/tests/package/consumer" -B "$tmp/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
ZOAI_HOST_PROFILE=/dev/null QT_QPA_PLATFORM=offscreen "$tmp/consumer/consumer"
echo "package: find_package(ZoAiChatClient) works"
