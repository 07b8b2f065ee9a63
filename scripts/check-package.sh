#!/usr/bin/env bash
# Uses only an installation: checks that it holds what it should (the libraries, the plug-in, the
# headers, the CMake and pkg-config files, LICENSE and NOTICE, manual pages of the programs that
# say more than a line), builds the examples against its CMake package and the console example once
# more through pkg-config, builds a host that sets the host runtime up in code, starts the
# installed reference service (scripts/run-service.sh) and asks the console example, a plain
# QCoreApplication, one question over the long connection and one over HTTPS, and the installed
# zoai-chat one question.
#   scripts/check-package.sh <build-dir>            installs the build tree into a fresh prefix first
#   scripts/check-package.sh --installed <prefix>   an installation made otherwise, e.g. packages
#       unpacked into a scratch root (scripts/check-deb.sh). Its programs find its libraries
#       through LD_LIBRARY_PATH, as programs without a run path do outside the system's folders.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tmp="$(mktemp -d)"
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

if [ "${1:-}" = "--installed" ]; then
  prefix="$(cd "${2:?--installed needs the installation prefix}" && pwd)"
  installed=1
else
  prefix="$tmp/prefix"
  installed=0
  cmake --install "${1:?usage: check-package.sh <build-dir> | --installed <prefix>}" \
    --prefix "$prefix" >>"$log" 2>&1 || failed "install failed"
fi
: >>"$log"
libdir="$(cd "$prefix" && find . -name libzoaichatclient.so -printf '%h\n' -quit | sed 's|^\./||')"
[ -n "$libdir" ] || failed "the installation has no libzoaichatclient.so"
plugin="$(cd "$prefix" && find "$libdir" -path '*/addons/zoaipushsdk/libzoaipushsdk.so' -print -quit)"
[ -n "$plugin" ] || failed "the installation has no push SDK plug-in (addons/zoaipushsdk/)"
for f in bin/zoai-chat bin/zoai-refservice include/zoaichatclient/IZoAiChatClient.h \
  include/zoaichatclient/host/zocoreapplication.h "$libdir/libzoaihost.so" \
  "$libdir/pkgconfig/zoaichatclient.pc" "$libdir/cmake/ZoAiChatClient/ZoAiChatClientConfig.cmake" \
  share/doc/zoaichatclient/LICENSE share/doc/zoaichatclient/NOTICE; do
  [ -e "$prefix/$f" ] || failed "the installation has no $f"
done
grep -q "Apache License" "$prefix/share/doc/zoaichatclient/LICENSE" || failed "LICENSE is not the licence"
# A page made from --help has the program's options; one made from a failed run has none.
for program in zoai-chat zoai-refservice; do
  page="$prefix/share/man/man1/$program.1.gz"
  [ -f "$page" ] || failed "the installation has no manual page $program.1.gz"
  text="$(gzip -dc "$page")"
  case "$text" in *".SH NAME"*"$program \\- "*) ;; *) failed "$program.1 has no NAME section" ;; esac
  [ "$(printf '%s\n' "$text" | grep -c '^\.TP')" -ge 5 ] || failed "$program.1 lists fewer than 5 options"
done
if [ "$installed" -eq 1 ]; then
  export LD_LIBRARY_PATH="$prefix/$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
fi
echo "package: $prefix holds the libraries, $plugin, headers, CMake and pkg-config files, LICENSE, NOTICE and the manual pages"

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
echo "package: examples, a host set up in code, and a pkg-config build all build"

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
  if ! out="$(ZOAI_HOST_PROFILE="$profile" "$@" 2>&1)"; then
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
ask "the long connection" "$tmp/examples/console/console-chat" "$question"
ask "HTTPS" "$tmp/examples/console/console-chat" --http /api/v1/chat "$question"
echo "package: the console example (plain QCoreApplication) got answers over both roads"
ask "the long connection (zoai-chat)" "$prefix/bin/zoai-chat" "$question"
echo "package: the installed zoai-chat got an answer"
