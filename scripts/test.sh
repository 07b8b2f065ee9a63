#!/usr/bin/env bash
# Installs what is missing, checks the format, builds with warnings as errors, runs clang-tidy
# over the first-party sources (scripts/check-tidy.sh), runs every test, checks the exports and
# the installed package (examples built against it, answers over both roads from the installed
# reference service, the manual pages), builds the Debian packages in a packaging tree, checks
# them with lintian and runs the console example from them unpacked into a scratch root
# (scripts/check-deb.sh), runs every performance figure once on a small size (a smoke run of
# scripts/perf-report.sh: it fails only when a benchmark crashes or gives no figure); then runs
# the tests again in an AddressSanitizer + UndefinedBehaviorSanitizer build, and each fuzz target
# for a few seconds.
#   scripts/test.sh            everything
#   ZOAI_SKIP_PERF=1 scripts/test.sh         without the performance smoke run
#   ZOAI_SKIP_SANITIZERS=1 scripts/test.sh   without the sanitizer build
#   ZOAI_SKIP_FUZZ=1 scripts/test.sh         without the short fuzz runs
#   ZOAI_JOBS=N scripts/test.sh              N parallel jobs (default: the number of cores,
#                                            capped by the free memory: scripts/jobs.sh)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
"$here/scripts/deps.sh" test
jobs="$("$here/scripts/jobs.sh")"
export ZOAI_JOBS="$jobs"

echo "== format"
"$here/scripts/check-format.sh"
"$here/scripts/check-layers.sh"
echo "== build (warnings as errors)"
"$here/scripts/build.sh" "$here/build/ci" -DZOAI_WERROR=ON
echo "== clang-tidy"
"$here/scripts/check-tidy.sh" "$here/build/ci"
echo "== tests"
ctest --test-dir "$here/build/ci" --output-on-failure -j"$jobs" --timeout 300

echo "== exported symbols"
"$here/scripts/check-exports.sh" "$here/build/ci"

echo "== installed package"
"$here/scripts/check-package.sh" "$here/build/ci"

echo "== Debian packages (packaging tree, lintian, a scratch root)"
"$here/scripts/check-deb.sh" "$here/build/deb"

if [ -z "${ZOAI_SKIP_PERF:-}" ]; then
  echo "== performance figures (smoke run: small sizes, no verdict on time)"
  "$here/scripts/perf-report.sh" --smoke --build-dir "$here/build/ci"
fi

if [ -z "${ZOAI_SKIP_SANITIZERS:-}" ]; then
  echo "== build (ASan + UBSan)"
  BUILD_TYPE=Debug "$here/scripts/build.sh" "$here/build/asan" -DZOAI_WERROR=ON \
    -DZOAI_SANITIZE=address,undefined -DZOAI_BUILD_BENCH=OFF
  echo "== tests (ASan + UBSan)"
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  LSAN_OPTIONS="suppressions=$here/scripts/lsan.supp:print_suppressions=0" \
    ctest --test-dir "$here/build/asan" --output-on-failure -j"$jobs" --timeout 600
fi
# A short run of every fuzz target over its seeds and what it finds in a few seconds. It needs a
# clang build of its own, so machines with few cores leave it to scripts/fuzz.sh.
if [ -z "${ZOAI_SKIP_FUZZ:-}" ]; then
  if [ "$jobs" -ge 4 ]; then
    echo "== fuzz targets (10 s each)"
    "$here/scripts/fuzz.sh" 10
    # The fuzz targets are compiled only in that clang tree, so clang-tidy sees them there.
    echo "== clang-tidy (fuzz targets)"
    ZOAI_JOBS="$jobs" ZOAI_TIDY_FOLDERS="fuzz" "$here/scripts/check-tidy.sh" "$here/build/fuzz"
  else
    echo "== fuzz targets skipped on $jobs cores (run scripts/fuzz.sh)"
  fi
fi
echo "== all tests passed"
