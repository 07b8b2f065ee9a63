#!/usr/bin/env bash
# One performance report: builds an optimised tree of its own (build/perf/release), runs every
# figure of the module beside its limit, repeated, and writes build/perf/report.md and
# build/perf/report.json (docs/performance.md says what each figure measures).
#   scripts/perf-report.sh                   full: 5 repetitions
#   scripts/perf-report.sh --smoke           every figure once on a small size, fast; fails only
#                                            when a benchmark crashes or gives no figure (also:
#                                            ZOAI_PERF_SMOKE=1); report in build/perf/smoke/
#   --reps N                                 repetitions of a full run (default 5)
#   --build-dir DIR                          use (and bring up to date) that configured tree
#                                            instead of building build/perf/release
#   --out DIR                                where the report goes
#   ZOAI_PERF_CPUS=client,service            the two CPUs of the pinned figures (default: the
#                                            last two this process may use)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
smoke=""
reps=5
build=""
out=""
if [ -n "${ZOAI_PERF_SMOKE:-}" ] && [ "${ZOAI_PERF_SMOKE}" != "0" ]; then
  smoke=1
fi
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --reps) reps="${2:?--reps needs a number}"; shift ;;
    --build-dir) build="${2:?--build-dir needs a folder}"; shift ;;
    --out) out="${2:?--out needs a folder}"; shift ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "perf-report: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$out" ] || out="$here/build/perf${smoke:+/smoke}"

"$here/scripts/deps.sh" test
jobs="$("$here/scripts/jobs.sh")"
if [ -z "$build" ]; then
  build="$here/build/perf/release"
  echo "== build (Release, $build)"
  BUILD_TYPE=Release ZOAI_BUILD_LOG="$here/build/perf/build.log" "$here/scripts/build.sh" "$build" \
    -DZOAI_BUILD_TESTS=OFF -DZOAI_BUILD_BENCH=ON -DZOAI_BUILD_TOOLS=ON
else
  echo "== build ($build)"
  cmake --build "$build" -j"$jobs" >/dev/null
fi
build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)"

echo "== performance figures (${smoke:+smoke, }report in $out)"
exec python3 "$here/scripts/perf-report.py" --bin "$build/bin" --out "$out" --reps "$reps" \
  --build-type "$build_type" ${smoke:+--smoke}
