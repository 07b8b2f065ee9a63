#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh <build-dir> [extra cmake arguments...]
# BUILD_TYPE (default RelWithDebInfo) and ZOAI_JOBS (default: the number of cores) apply. With
# ZOAI_BUILD_LOG=<file>, everything CMake and the compiler print goes to that file instead; on a
# failure its path and its last lines are printed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$1"; shift
jobs="${ZOAI_JOBS:-$(nproc 2>/dev/null || echo 2)}"

# Chained with &&: under `if !` below, set -e does not stop a failed configure.
configure_and_build() {
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null &&
    cmake --build "$build" -j"$jobs"
}

if [ -z "${ZOAI_BUILD_LOG:-}" ]; then
  configure_and_build "$@"
  exit 0
fi
mkdir -p "$(dirname "$ZOAI_BUILD_LOG")"
if ! configure_and_build "$@" >>"$ZOAI_BUILD_LOG" 2>&1; then
  echo "build failed; the last lines of $ZOAI_BUILD_LOG:" >&2
  tail -n 40 "$ZOAI_BUILD_LOG" >&2
  exit 1
fi
