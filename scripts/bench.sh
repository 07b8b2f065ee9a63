#!/usr/bin/env bash
# Builds an optimised tree and runs every benchmark program (Google Benchmark) in it.
#   scripts/bench.sh [benchmark arguments...]     e.g. --benchmark_filter=Pack
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/deps.sh" test
BUILD_TYPE=Release "$here/scripts/build.sh" "$here/build/bench" -DZOAI_BUILD_TESTS=OFF -DZOAI_BUILD_BENCH=ON
for b in "$here"/build/bench/bin/*bench*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  ZOAI_HOST_PROFILE= QT_QPA_PLATFORM=offscreen "$b" "$@"
done
