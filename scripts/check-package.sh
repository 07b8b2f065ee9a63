#!/usr/bin/env bash
# Installs a build tree into a fresh temporary prefix and uses only that installation: builds the
# examples against its CMake package and the console example once more through pkg-config, builds
# a host that sets the host runtime up in code, starts the installed reference service
# (scripts/run-service.sh) and asks the console example, a plain QCoreApplication, one question
# over the long connection and one over HTTPS.
#   scripts/check-package.sh <build-dir>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$1"
tmp="$(mktemp -d)"
prefix="$tmp/prefix"
log="$tmp/check.log"
service=""
cleanup() {
  if [ -n "$service" ]; then
    kill -TERM "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
failed() {
  echo "package: $1; the last lines of the log:" >&2
  tail -n 40 "$log" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >>"$log" 2>&1 || failed "install failed"
libdir="$(cd "$prefix" && ls -d lib*/libzoaichatclient.so | xargs dirname)"
for f in bin/zoai-chat bin/zoai-refservice include/zoaichatclient/IZoAiChatClient.h \
  include/zoaichatclient/host/zocoreapplication.h "$libdir/libzoaihost.so" \
  "$libdir/addons/zoaipushsdk/libzoaipushsdk.so" "$libdir/pkgconfig/zoaichatclient.pc" \
  "$libdir/cmake/ZoAiChatClient/ZoAiChatClientConfig.cmake"; do
  [ -e "$prefix/$f" ] || failed "the installation has no $f"
done

cmake -S "$here/examples" -B "$tmp/examples" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >>"$log" 2>&1 &&
  cmake --build "$tmp/examples" >>"$log" 2>&1 || failed "building the examples failed"
[ -x "$tmp/examples/chatpanel/chat-panel" ] || failed "the chat panel was not built (Qt5Widgets?)"
cmake -S "$here/tests/package/consumer" -B "$tmp/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" >>"$log" 2>&1 &&
  cmake --build "$tmp/consumer" >>"$log" 2>&1 || failed "building the consumer failed"
ZOAI_HOST_PROFILE= "$tmp/consumer/consumer" >>"$log" 2>&1 || failed "the consumer got no 60006"
# Qt is built with reduced relocations: code using it must be position independent.
# shellcheck disable=SC2046
c++ -std=c++17 -fPIC -o "$tmp/console-pc" "$here/examples/console/main.cpp" \
  $(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs zoaichatclient) \
  -Wl,-rpath,"$prefix/$libdir" >>"$log" 2>&1 || failed "building through pkg-config failed"
echo "package: installed; examples, a host set up in code, and a pkg-config build all build"

"$here/scripts/run-service.sh" --bin "$prefix/bin" --run "$tmp/run" >"$tmp/service.out" 2>&1 &
service=$!
profile=""
for _ in $(seq 1 200); do
  profile="$(sed -n 's/^profile: //p' "$tmp/service.out")"
  [ -n "$profile" ] && break
  kill -0 "$service" 2>/dev/null || break
  sleep 0.1
done
[ -n "$profile" ] || { cat "$tmp/service.out" >>"$log"; failed "the installed reference service did not start"; }

ask() {
  local road="$1"; shift
  local out
  if ! out="$(ZOAI_HOST_PROFILE="$profile" "$tmp/examples/console/console-chat" "$@" 2>&1)"; then
    echo "$out" >>"$log"
    tail -n 20 "$tmp/run/zoai.log" >>"$log" 2>/dev/null || true
    failed "no answer over $road"
  fi
  case "$out" in
    *"You asked: $question"*) ;;
    *) echo "$out" >>"$log"; failed "an answer over $road without the question in it" ;;
  esac
}
question="is the package complete?"
ask "the long connection" "$question"
ask "HTTPS" --http /api/v1/chat "$question"
echo "package: the console example (plain QCoreApplication) got answers over both roads"
