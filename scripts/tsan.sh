#!/usr/bin/env bash
# ThreadSanitizer run of the threading tests, by hand (too slow for CI on small machines).
#
# Debian's Qt is not instrumented, so ThreadSanitizer cannot see the atomics behind Qt's own locks,
# reference counts and queued calls, and reports races even in correct code. This script therefore
# builds QtCore and QtNetwork with -fsanitize=thread from Debian's source package of the installed
# Qt, once, into a cached prefix; then builds the threading tests against that Qt with
# -fsanitize=thread and runs them several times. See docs/tsan.md.
#
#   scripts/tsan.sh             build what is missing, run every threading test 3 times
#   scripts/tsan.sh 10          ... 10 times
#   ZOAI_TSAN_TESTS='<ctest -R regex>' scripts/tsan.sh    another choice of tests
#   ZOAI_TSAN_CACHE=<dir>       where the instrumented Qt goes (default ~/.cache/zoai)
#   ZOAI_TSAN_JOBS=<n>          parallel compile jobs (default 6, at nice 10: the machine is shared)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
repeat="${1:-3}"
jobs="${ZOAI_TSAN_JOBS:-6}"
cache="${ZOAI_TSAN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zoai}"
build="$here/build/tsan"
# The threading tests: clients on their own threads, the hand-over of results to them and the
# stress test (api_boundary_test); a push SDK reporting from a thread of its own and a chat turn
# from a client thread (longconn_engine_test); clients destroyed on their threads while answers
# stream over the long connection (e2e_longconn_test) and over HTTPS, through libcurl on the
# application thread and through Qt's transport and its HTTP thread (http_e2e_test, _qt).
targets=(api_boundary_test longconn_engine_test e2e_longconn_test http_e2e_test)
names=(api_boundary_test longconn_engine_test e2e_longconn_test http_e2e_test http_e2e_test_qt)
tests="${ZOAI_TSAN_TESTS:-^($(IFS='|'; echo "${names[*]}"))$}"
# One compiler for Qt and for the project: the two must share one ThreadSanitizer runtime.
cc=gcc
cxx=g++

"$here/scripts/deps.sh" test tsan
# shellcheck source=scripts/debian-sources.sh
. "$here/scripts/debian-sources.sh"

log() { echo "== $*"; }

multiarch="$(gcc -print-multiarch)"
deb_version="$(dpkg-query -W -f='${Version}' libqt5core5a)"
qt_version="${deb_version%%+*}"
prefix="$cache/tsan-qt-$qt_version"
work="$cache/tsan-qt-$qt_version.work"

qt_configure=(
  -opensource -confirm-license -release -force-debug-info -shared -sanitize thread
  -prefix "$prefix" -libdir "$prefix/lib/$multiarch" -headerdir "$prefix/include/$multiarch/qt5"
  -nomake examples -nomake tests
  -no-gui -no-widgets -no-dbus -no-opengl -no-icu -no-zstd -no-pch -no-use-gold-linker
  # Without glib the event loop is Qt's own, built here with the rest: glib's locks are atomics
  # that ThreadSanitizer would not see either.
  -no-glib
  -no-feature-sql -no-feature-xml -no-feature-testlib -no-feature-concurrent
  -system-zlib -qt-pcre -qt-doubleconversion -openssl -no-mimetype-database
)
# What the cached prefix was built from; a change rebuilds it.
recipe="qtbase $deb_version; $($cxx --version | head -1); ${qt_configure[*]}"

build_qt() {
  local src="$work/src"
  mkdir -p "$src"
  debian_sources_setup "$work/apt"
  local aptopts=("${debian_apt_options[@]}") mirror="$debian_mirror" suite="$debian_suite"
  if [ ! -f "$src/qtbase-opensource-src_$deb_version.dsc" ]; then
    log "fetching qtbase-opensource-src $deb_version from $mirror $suite"
    apt-get "${aptopts[@]}" -qq update
    (cd "$src" && apt-get "${aptopts[@]}" -qq source --download-only "qtbase-opensource-src=$deb_version")
  fi
  # Debian's patches applied, as in the installed library.
  rm -rf "$src/qtbase"
  # apt has checked the files against the mirror's signed index; dpkg-source checks them against
  # the .dsc (its own signature needs a Debian keyring that is not installed, hence the log).
  dpkg-source -x "$src/qtbase-opensource-src_$deb_version.dsc" "$src/qtbase" >"$work/dpkg-source.log" 2>&1 ||
    { cat "$work/dpkg-source.log"; exit 1; }

  local qtbuild="$work/build"
  rm -rf "$qtbuild" "$prefix"
  mkdir -p "$qtbuild"
  log "configuring Qt $qt_version with -fsanitize=thread ($qtbuild)"
  (cd "$qtbuild" && CC=$cc CXX=$cxx MAKEFLAGS="-j$jobs" nice -n 10 "$src/qtbase/configure" "${qt_configure[@]}" \
     >configure.log 2>&1) || { tail -40 "$qtbuild/configure.log"; exit 1; }
  log "building QtCore and QtNetwork (-j$jobs, nice 10; 6 to 10 minutes at -j6)"
  (cd "$qtbuild" && nice -n 10 make -j"$jobs" >build.log 2>&1) || { tail -40 "$qtbuild/build.log"; exit 1; }
  (cd "$qtbuild" && make install >install.log 2>&1) || { tail -40 "$qtbuild/install.log"; exit 1; }

  # Debian's source mirror does not carry qtwebsockets' sources, so the push SDK plug-in's
  # WebSockets module is the installed, uninstrumented one, copied into the prefix with its
  # CMake package so that it resolves against the instrumented QtCore and QtNetwork.
  dpkg-query -L libqt5websockets5 libqt5websockets5-dev | grep -E '^/usr/(lib|include)/' | while read -r f; do
    if [ -f "$f" ] || [ -L "$f" ]; then
      mkdir -p "$prefix/$(dirname "${f#/usr/}")"
      cp -a "$f" "$prefix/${f#/usr/}"
    fi
  done
  # The sources stay: the prefix's debug information points into them, for reading reports.
  rm -rf "$qtbuild"
  echo "$recipe" >"$prefix/.zoai-recipe"
}

start="$(date +%s)"
if [ ! -f "$prefix/.zoai-recipe" ] || [ "$(cat "$prefix/.zoai-recipe")" != "$recipe" ]; then
  build_qt
  log "instrumented Qt built in $(( $(date +%s) - start )) s: $prefix"
else
  log "instrumented Qt: $prefix (cached)"
fi

log "configuring the project with -fsanitize=thread against it ($build)"
qt_cached() { sed -n 's/^Qt5Core_DIR:PATH=//p' "$build/CMakeCache.txt" 2>/dev/null; }
# A tree configured against another Qt keeps that Qt's module paths in its cache: start afresh.
if [ -f "$build/CMakeCache.txt" ] && [[ "$(qt_cached)" != "$prefix/"* ]]; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DQt5_DIR="$prefix/lib/$multiarch/cmake/Qt5" \
  -DZOAI_SANITIZE=thread -DZOAI_WERROR=ON -DZOAI_BUILD_BENCH=OFF -DZOAI_BUILD_FUZZ=OFF >/dev/null
qt_dir="$(qt_cached)"
if [[ "$qt_dir" != "$prefix/"* ]]; then
  echo "tsan: the project found QtCore in $qt_dir, not in $prefix" >&2
  exit 1
fi
log "building ${targets[*]} (-j$jobs, nice 10)"
nice -n 10 cmake --build "$build" -j"$jobs" --target "${targets[@]}"
# A test that loaded Debian's QtCore instead would report races in correct code.
for t in "${targets[@]}"; do
  # ldd's whole output first: grep -q stops reading at the first match, and under pipefail the
  # SIGPIPE that ldd then gets would fail the check.
  libs="$(ldd "$build/bin/$t")"
  if ! grep -q "libQt5Core.so.5 => $prefix/" <<<"$libs"; then
    echo "tsan: $t does not load the instrumented QtCore" >&2
    exit 1
  fi
done

# The longest access history, so that both sides of a report keep their stacks (the suppressions
# match frames of either side).
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=7 suppressions=$here/scripts/tsan.supp"
# Two HTTP tests that are about timing, not threads, and whose timing does not hold at this speed:
# the engine drops a key whose answer said "TTL 0" when that reply ends, and slowed down this much
# the caller may send its next request between the final section it saw and that end; heartbeats
# every 200 ms must keep an 800 ms time-out from firing.
export GTEST_FILTER="${GTEST_FILTER:--HttpEndToEnd.ZeroEncryptionTtlMakesTheNextTurnFetchAKey:HttpEndToEnd.HeartbeatsOutlastTheTimeout}"
log "running ${tests} $repeat times with TSAN_OPTIONS=$TSAN_OPTIONS"
ctest --test-dir "$build" -R "$tests" --repeat until-fail:"$repeat" --output-on-failure \
  --no-tests=error --timeout 1200 -j2
log "ThreadSanitizer: no reports in $repeat runs of each test ($(( $(date +%s) - start )) s in all)"
