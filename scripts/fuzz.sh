#!/usr/bin/env bash
# Builds the fuzz targets in a clang tree (ASan + UBSan, libFuzzer) and runs each one for a while
# on a copy of its seed corpus; fails when a target finds a crash, a sanitizer report or a broken
# invariant.
#   scripts/fuzz.sh          20 seconds per target
#   scripts/fuzz.sh 60       60 seconds per target
#   ZOAI_FUZZ_BUILD=<dir> ZOAI_FUZZ_TARGETS="fuzz_push_frame" scripts/fuzz.sh 300
# What a run finds stays in the build tree: <build>/fuzz-corpus/<target>/ (the grown corpus) and
# <build>/fuzz-artifacts/<target>/ (crash-*, leak-*, timeout-* inputs). Reproduce one with
#   <build>/bin/<target> <artifact>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-20}"
build="${ZOAI_FUZZ_BUILD:-$here/build/fuzz}"
# Every target in fuzz/ unless told otherwise: one fuzz_<name>.cpp each.
targets="${ZOAI_FUZZ_TARGETS:-$(cd "$here/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//' | tr '\n' ' ')}"
jobs="$("$here/scripts/jobs.sh")"

"$here/scripts/deps.sh" fuzz

echo "== build ($build)"
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZOAI_BUILD_FUZZ=ON -DZOAI_BUILD_TESTS=OFF -DZOAI_BUILD_BENCH=OFF \
  -DZOAI_SANITIZE=address,undefined -DZOAI_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs" --target zoai_fuzzers

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$here/fuzz/ubsan.supp"
export LSAN_OPTIONS="suppressions=$here/fuzz/lsan.supp:print_suppressions=0"
# The targets read an empty in-memory host profile, never the user's.
export ZOAI_HOST_PROFILE=""

failed=()
for target in $targets; do
  corpus="$build/fuzz-corpus/$target"
  artifacts="$build/fuzz-artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  cp -n "$here/fuzz/corpus/$target"/* "$corpus"/ 2>/dev/null || true
  log="$build/fuzz-artifacts/$target.log"
  echo "== $target: ${seconds}s"
  # Leaks are looked for in a second pass over the grown corpus, with full stacks: Qt is built
  # without frame pointers, and only full stacks tell its own JSON parser leak (fuzz/lsan.supp)
  # from ours; unwinding that way on every allocation would slow the fuzzing tenfold.
  if ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
       -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 &&
     ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0" "$build/bin/$target" -runs=0 -timeout=60 \
       -artifact_prefix="$artifacts/" "$corpus" >>"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units' "$log" | tail -1 || true
  else
    echo "$target FAILED; see $log and $artifacts/"
    grep -E 'ERROR|runtime error|fuzz_[a-z_]+:' "$log" | head -5 || true
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: findings in ${failed[*]}"
  exit 1
fi
echo "fuzz: no findings"
