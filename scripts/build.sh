#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh <build-dir> [extra cmake arguments...]
# BUILD_TYPE (default RelWithDebInfo) and ZOAI_JOBS (default: the number of cores, capped by the
# free memory, scripts/jobs.sh) apply. With ZOAI_BUILD_LOG=<file>, everything CMake and the
# compiler print goes to that file instead; on a terminal one line shows the build's progress
# ([n/N] and the file being built), and on a failure the file's path and last lines are printed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$1"; shift
jobs="$("$here/scripts/jobs.sh")"

# Chained with &&: under `if !` below, set -e does not stop a failed configure.
configure_and_build() {
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null &&
    cmake --build "$build" -j"$jobs"
}

# Copies the build's output to the log and keeps the newest "[n/N] ..." line of the build tool
# on one line of the terminal, cut to its width.
show_progress() {
  local width line
  width="$(stty size </dev/tty 2>/dev/null | awk '{print $2}')"
  [ "${width:-0}" -gt 1 ] || width=80
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$ZOAI_BUILD_LOG"
    case "$line" in
      "["[0-9]*/[0-9]*"]"*) printf '\r\033[K%s' "${line:0:width-1}" ;;
    esac
  done
  printf '\r\033[K'
}

if [ -z "${ZOAI_BUILD_LOG:-}" ]; then
  configure_and_build "$@"
  exit 0
fi
mkdir -p "$(dirname "$ZOAI_BUILD_LOG")"
if [ -t 1 ]; then
  echo "building with $jobs jobs (ZOAI_JOBS)"
  built() { configure_and_build "$@" 2>&1 | show_progress; }
else
  built() { configure_and_build "$@" >>"$ZOAI_BUILD_LOG" 2>&1; }
fi
if ! built "$@"; then
  echo "build failed; the last lines of $ZOAI_BUILD_LOG:" >&2
  tail -n 40 "$ZOAI_BUILD_LOG" >&2
  exit 1
fi
