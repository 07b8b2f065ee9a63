#!/usr/bin/env bash
# The module as a Windows x64 DLL, cross-built with MinGW-w64 and tested under Wine, by hand (not
# part of CI: the first run builds Qt and the other libraries for Windows). See docs/windows.md.
#
#   scripts/windows.sh deps     build the Windows libraries that are missing from the cache
#   scripts/windows.sh build    deps, then zoaichatclient.dll, zoaihost.dll and the test programs
#   scripts/windows.sh test     build, then the test programs under wine64 (default)
#   ZOAI_WIN_CACHE=<dir>        where the libraries go (default ~/.cache/zoai/windows)
#   ZOAI_WIN_JOBS=<n>           parallel compile jobs (default 6, at nice 10: the machine is shared)
#   ZOAI_WIN_TESTS='<regex>'    only the test programs whose ctest names match
#   ZOAI_WIN_TEST_JOBS=<n>      test programs at once (default 1: they share the registry)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
stage="${1:-test}"
jobs="${ZOAI_WIN_JOBS:-6}"
cache="${ZOAI_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zoai/windows}"
prefix="$cache/prefix"
src="$cache/src"
work="$cache/work"
times="$cache/times.txt"
host=x86_64-w64-mingw32
build="$here/build/windows"
native="$here/build/windows-native"

log() { echo "== $*"; }
die() { echo "windows: $*" >&2; exit 1; }

case "$stage" in
  deps | build | test) ;;
  *) die "unknown stage: $stage (deps, build, test)" ;;
esac

# The cross compilers with POSIX threads (std::thread, std::mutex), Wine to run what they build,
# dpkg-source to unpack Debian's sources, and the native build's own packages (the reference
# service and the Thrift compiler run on Linux).
"$here/scripts/deps.sh" test tsan
win_packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 make perl
              patch autoconf automake libtool)
missing=()
for p in "${win_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
  log "installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get update -qq
  # With their recommendations: Wine's include its preloader and the libraries behind its TLS.
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
cc="$host-gcc-posix"
cxx="$host-g++-posix"
command -v "$cxx" >/dev/null || die "$cxx not found"

mkdir -p "$prefix/lib/pkgconfig" "$prefix/include" "$prefix/bin" "$src" "$work"

# --- Debian's sources -----------------------------------------------------------------------------
# shellcheck source=scripts/debian-sources.sh
. "$here/scripts/debian-sources.sh"
aptopts=()
apt_ready=""
apt_prepare() {
  [ -z "$apt_ready" ] || return 0
  debian_sources_setup "$cache/apt"
  aptopts=("${debian_apt_options[@]}")
  apt-get "${aptopts[@]}" -qq update
  apt_ready=1
}

# The version of a source package that the build takes: the one of the installed binary package
# when the mirror serves it, else the one the mirror serves (reported).
source_version() { # <source package> <installed binary package>
  local installed served
  installed="$(dpkg-query -W -f='${source:Version}' "$2" 2>/dev/null || true)"
  apt_prepare
  served="$(apt-cache "${aptopts[@]}" showsrc "$1" | awk '/^Version:/{print $2}')"
  if [ -n "$installed" ] && grep -qxF "$installed" <<<"$served"; then
    echo "$installed"
  else
    served="$(head -1 <<<"$served")"
    [ -n "$served" ] || die "the mirror serves no source of $1"
    echo "windows: $1 $installed is installed, the mirror serves $served: building that" >&2
    echo "$served"
  fi
}

# Unpacks Debian's source package, its patches applied, into $work/<name>; prints that folder.
unpack() { # <source package> <version>
  local name="$1" version="$2" dsc
  dsc="$src/${name}_${version#*:}.dsc"
  if [ ! -f "$dsc" ]; then
    log "fetching $name $version" >&2
    apt_prepare
    (cd "$src" && apt-get "${aptopts[@]}" -qq source --download-only "$name=$version") >&2
  fi
  rm -rf "$work/$name"
  # apt has checked the files against the mirror's signed index; dpkg-source checks them against
  # the .dsc (its own signature needs a Debian keyring that is not installed, hence the log).
  dpkg-source -x "$dsc" "$work/$name" >"$work/$name.dpkg-source.log" 2>&1 ||
    { cat "$work/$name.dpkg-source.log" >&2; exit 1; }
  echo "$work/$name"
}

# Builds one library unless the cache holds it from the same recipe; records the time it took.
dep() { # <name> <recipe> <function>
  local name="$1" recipe="$2" fn="$3" stamp="$prefix/.stamp-$1" start
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ]; then
    log "$name: cached"
    return 0
  fi
  log "$name: building ($recipe)"
  start="$(date +%s)"
  "$fn"
  echo "$recipe" >"$stamp"
  local took=$(( $(date +%s) - start ))
  sed -i "/^$name /d" "$times" 2>/dev/null || true
  echo "$name $took s ($recipe)" >>"$times"
  log "$name: built in $took s"
}

run_logged() { # <log file> <command...>
  local logfile="$1"; shift
  "$@" >"$logfile" 2>&1 || { tail -40 "$logfile" >&2; die "failed: $* (log: $logfile)"; }
}

pc_file() { # <name> <version> <libs> [cflags]
  cat >"$prefix/lib/pkgconfig/$1.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $1
Description: $1 for Windows x64 (MinGW-w64)
Version: $2
Libs: -L\${libdir} $3
Cflags: -I\${includedir} ${4:-}
EOF
}

compiler_id="$($cxx --version | head -1)"

# zlib: for OpenSSL's and libcurl's compression and for Qt.
zlib_version="$(source_version zlib zlib1g)"
build_zlib() {
  local s; s="$(unpack zlib "$zlib_version")"
  # Debian's source leaves out zlib's Windows makefiles: its C files compiled here.
  local f objs=()
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
           inftrees trees uncompr zutil; do
    run_logged "$work/zlib.build.log" "$cc" -O2 -c "$s/$f.c" -o "$s/$f.o"
    objs+=("$s/$f.o")
  done
  # A DLL (zlib1.dll, as zlib names it on Windows): libtool makes libcurl a DLL only on top of
  # shared libraries.
  rm -f "$prefix/lib/libz.a" "$prefix/lib/libz.dll.a"
  run_logged "$work/zlib.link.log" "$cc" -shared -o "$prefix/bin/zlib1.dll" "${objs[@]}" \
    -Wl,--out-implib,"$prefix/lib/libz.dll.a"
  install -m 644 "$s/zlib.h" "$s/zconf.h" "$prefix/include/"
  pc_file zlib "${zlib_version#*:}" "-lz"
}

# OpenSSL: the TLS of libcurl (whose context callback adds the host's extra trusted certificates,
# as on Linux) and of Qt's network module; also the independent AES of the cipher tests.
openssl_version="$(source_version openssl libssl-dev)"
build_openssl() {
  local s; s="$(unpack openssl "$openssl_version")"
  (cd "$s" && run_logged "$work/openssl.configure.log" ./Configure mingw64 --cross-compile-prefix="$host-" \
     --prefix="$prefix" --libdir=lib shared no-tests no-module CC=gcc-posix CXX=g++-posix)
  run_logged "$work/openssl.build.log" nice -n 10 make -C "$s" -j"$jobs" build_libs
  run_logged "$work/openssl.install.log" make -C "$s" install_dev install_runtime_libs
}

# Crypto++: AES-GCM and -CBC of the payloads, RSA of the key manager (a static library).
cryptopp_version="$(source_version libcrypto++ libcrypto++-dev)"
build_cryptopp() {
  local s; s="$(unpack libcrypto++ "$cryptopp_version")"
  run_logged "$work/cryptopp.build.log" nice -n 10 make -C "$s" -f GNUmakefile -j"$jobs" \
    CXX="$cxx" AR="$host-ar" RANLIB="$host-ranlib" CXXFLAGS="-O2 -DNDEBUG -g0 -D_WIN32_WINNT=0x0A00" static
  mkdir -p "$prefix/include/cryptopp"
  install -m 644 "$s"/*.h "$prefix/include/cryptopp/"
  install -m 644 "$s/libcrypto++.a" "$prefix/lib/"
  local v="${cryptopp_version%%+*}"
  pc_file libcrypto++ "${v%.*}" "-lcrypto++ -lbcrypt -ladvapi32 -lws2_32"
}

# Boost's headers, which Thrift's headers include (numeric_cast): header-only and the same for
# every platform, so the installed Debian package's, linked into the prefix (not the rest of
# /usr/include, which would hide MinGW's own headers).
build_boost() {
  [ -d /usr/include/boost ] || die "no /usr/include/boost (libboost-dev)"
  rm -rf "$prefix/include/boost"
  ln -s /usr/include/boost "$prefix/include/boost"
}

# Thrift: the C++ library's compact protocol over a memory buffer, which is all the module uses;
# its sources compiled into a static library (the full library wants Boost and sockets).
thrift_version="$(source_version thrift libthrift-dev)"
thrift_sources=(TApplicationException.cpp TOutput.cpp protocol/TProtocol.cpp
                transport/TTransportException.cpp transport/TBufferTransports.cpp
                windows/GetTimeOfDay.cpp windows/TWinsockSingleton.cpp windows/WinFcntl.cpp)
build_thrift() {
  local s; s="$(unpack thrift "$thrift_version")"
  local lib="$s/lib/cpp/src" obj="$work/thrift-obj"
  rm -rf "$obj"; mkdir -p "$obj"
  # What the library's configure step would find on Windows, beside its own windows/config.h.
  cat >"$lib/thrift/config.h" <<EOF
#pragma once
#define PACKAGE_VERSION "${thrift_version%%-*}"
#define PACKAGE_STRING "thrift ${thrift_version%%-*}"
#define HAVE_INTTYPES_H 1
#define HAVE_STDINT_H 1
#define HAVE_STDLIB_H 1
#define HAVE_STRING_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_STAT_H 1
EOF
  local objs=() f
  for f in "${thrift_sources[@]}"; do
    [ -f "$lib/thrift/$f" ] || continue
    local o="$obj/$(tr / _ <<<"${f%.cpp}").o"
    run_logged "$work/thrift.build.log" nice -n 10 "$cxx" -std=c++17 -O2 -DNDEBUG \
      -I"$lib" -I"$prefix/include" -c "$lib/thrift/$f" -o "$o"
    objs+=("$o")
  done
  rm -f "$prefix/lib/libthrift.a"
  "$host-ar" rcs "$prefix/lib/libthrift.a" "${objs[@]}"
  (cd "$lib" && find thrift -name '*.h' -o -name '*.tcc' | while read -r h; do
     mkdir -p "$prefix/include/$(dirname "$h")"
     install -m 644 "$h" "$prefix/include/$h"
   done)
  pc_file thrift "${thrift_version%%-*}" "-lthrift -lws2_32"
}

# GoogleTest and GoogleMock (static).
gtest_version="$(source_version googletest libgtest-dev)"
build_gtest() {
  local s; s="$(unpack googletest "$gtest_version")"
  run_logged "$work/gtest.configure.log" cmake -S "$s" -B "$work/gtest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/ZoAiMingw.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -Dgtest_disable_pthreads=OFF \
    -DBUILD_SHARED_LIBS=OFF
  run_logged "$work/gtest.build.log" nice -n 10 cmake --build "$work/gtest-build" -j"$jobs"
  run_logged "$work/gtest.install.log" cmake --install "$work/gtest-build"
  rm -rf "$work/gtest-build"
}

# libcurl: the HTTP transport's multi interface, with OpenSSL (the default, as on Linux) and
# Schannel (Windows' own TLS, chosen with CURL_SSL_BACKEND=schannel), HTTP/1.1 only.
curl_version="$(source_version curl libcurl4-openssl-dev)"
build_curl() {
  local s; s="$(unpack curl "$curl_version")"
  local b="$work/curl-build"
  rm -rf "$b"; mkdir -p "$b"
  # The series ends with the patches that make Debian's GnuTLS and NSS flavours; its OpenSSL
  # flavour (libcurl4-openssl-dev) is built without them, popped as debian/rules pops them.
  local p
  for p in 99_nss 90_gnutls; do
    (cd "$s" && run_logged "$work/curl.unpatch.log" patch -R -p1 -i "debian/patches/$p.patch")
  done
  (cd "$s" && run_logged "$work/curl.autoreconf.log" autoreconf -fi)
  (cd "$b" && run_logged "$work/curl.configure.log" "$s/configure" --host="$host" --prefix="$prefix" \
     --libdir="$prefix/lib" CC="$cc" --enable-shared --disable-static \
     --with-openssl="$prefix" --with-schannel --with-default-ssl-backend=openssl \
     --with-zlib="$prefix" --without-brotli --without-zstd --without-libpsl --without-libidn2 \
     --without-librtmp --without-libssh2 --without-nghttp2 --without-ngtcp2 --without-nghttp3 \
     --disable-ldap --disable-ldaps --disable-manual --disable-docs --disable-dict --disable-telnet \
     --disable-tftp --disable-pop3 --disable-imap --disable-smtp --disable-gopher --disable-mqtt \
     --disable-rtsp --disable-smb --enable-ipv6 --disable-sspi --without-ca-bundle --without-ca-path)
  run_logged "$work/curl.build.log" nice -n 10 make -C "$b/lib" -j"$jobs"
  rm -f "$prefix"/lib/libcurl*
  run_logged "$work/curl.install.log" make -C "$b/lib" install
  run_logged "$work/curl.install-headers.log" make -C "$b/include" install
  install -m 644 "$b/libcurl.pc" "$prefix/lib/pkgconfig/"
  rm -rf "$b"
}

# Qt 5.15 qtbase: QtCore, QtNetwork (TLS through the OpenSSL above, linked), QtGui and QtWidgets
# for the panel example; host tools (moc, rcc, uic, qmake) built for Linux.
qt_version="$(source_version qtbase-opensource-src libqt5core5a)"
qt_configure=(
  -opensource -confirm-license -release -shared
  -xplatform win32-g++ -device-option CROSS_COMPILE="$host-"
  -prefix "$prefix/qt"
  -nomake examples -nomake tests -no-compile-examples
  -no-dbus -no-icu -no-zstd -no-pch -no-opengl -no-angle -no-glib -no-fontconfig -no-direct2d
  -no-feature-tabletevent
  -no-feature-sql -no-feature-testlib -no-feature-concurrent
  -qt-zlib -qt-pcre -qt-doubleconversion -qt-libpng -qt-libjpeg -qt-freetype -qt-harfbuzz
  -openssl-linked
)
build_qt() {
  local s; s="$(unpack qtbase-opensource-src "$qt_version")"
  local b="$work/qt-build"
  rm -rf "$b" "$prefix/qt"; mkdir -p "$b"
  # The cross compilers are the POSIX-thread ones, named without a suffix by the win32-g++ spec.
  local bin="$work/qt-tools"; mkdir -p "$bin"
  local t
  for t in gcc g++; do ln -sf "$(command -v "$host-$t-posix")" "$bin/$host-$t"; done
  (cd "$b" && PATH="$bin:$PATH" MAKEFLAGS="-j$jobs" run_logged "$work/qt.configure.log" nice -n 10 \
     "$s/configure" "${qt_configure[@]}" -I "$prefix/include" -L "$prefix/lib" \
     OPENSSL_LIBS="-lssl -lcrypto -lws2_32 -lcrypt32 -lgdi32")
  (cd "$b" && PATH="$bin:$PATH" run_logged "$work/qt.build.log" nice -n 10 make -j"$jobs")
  (cd "$b" && PATH="$bin:$PATH" run_logged "$work/qt.install.log" make install)
  rm -rf "$b"
}

deps() {
  local start; start="$(date +%s)"
  dep zlib "zlib $zlib_version (DLL); $compiler_id" build_zlib
  dep openssl "openssl $openssl_version; $compiler_id" build_openssl
  dep cryptopp "libcrypto++ $cryptopp_version; $compiler_id" build_cryptopp
  dep boost "boost headers $(dpkg-query -W -f='${Version}' libboost-dev)" build_boost
  dep thrift "thrift $thrift_version; ${thrift_sources[*]}; $compiler_id" build_thrift
  dep gtest "googletest $gtest_version; $compiler_id" build_gtest
  # A library's recipe names what it is built on, so that a change there builds it again.
  dep curl "curl $curl_version (openssl flavour); openssl+schannel; zlib $zlib_version; openssl $openssl_version; $compiler_id" build_curl
  dep qt "qtbase $qt_version; openssl $openssl_version; $compiler_id; ${qt_configure[*]}" build_qt
  log "dependencies ready in $(( $(date +%s) - start )) s: $prefix (times: $times)"
}

deps
[ "$stage" != deps ] || exit 0

# --- The DLLs and the test programs -----------------------------------------------------------------
# The reference service and the test certificates come from a Linux tree: the service stays a Linux
# process, which the Windows programs reach over loopback.
log "Linux tree for the reference service ($native)"
start="$(date +%s)"
cmake -S "$here" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOAI_BUILD_TESTS=OFF \
  -DZOAI_BUILD_BENCH=OFF -DZOAI_BUILD_FUZZ=OFF -DZOAI_BUILD_TOOLS=OFF -DZOAI_BUILD_MANPAGES=OFF \
  >"$cache/native.configure.log" 2>&1 ||
  { tail -40 "$cache/native.configure.log"; die "configuring $native failed"; }
nice -n 10 cmake --build "$native" -j"$jobs" --target zoai-refservice zoai_test_certs >"$cache/native.build.log" 2>&1 ||
  { tail -40 "$cache/native.build.log"; die "building $native failed (log: $cache/native.build.log)"; }
log "Linux reference service built in $(( $(date +%s) - start )) s"

log "Windows tree ($build)"
start="$(date +%s)"
# A tree configured against other builds of the libraries keeps their paths in its cache.
deps_now="$(cat "$prefix"/.stamp-* | md5sum)"
if [ -f "$build/CMakeCache.txt" ] && [ "$(cat "$build/.zoai-deps" 2>/dev/null)" != "$deps_now" ]; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
mkdir -p "$build"
echo "$deps_now" >"$build/.zoai-deps"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/ZoAiMingw.cmake" -DZOAI_WIN_PREFIX="$prefix" \
  -DQt5_DIR="$prefix/qt/lib/cmake/Qt5" -DZOAI_WERROR=ON \
  -DZOAI_BUILD_TOOLS=OFF -DZOAI_BUILD_REFSERVICE=OFF -DZOAI_BUILD_MANPAGES=OFF \
  -DZOAI_BUILD_BENCH=OFF -DZOAI_BUILD_FUZZ=OFF \
  -DZOAI_TEST_CERT_DIR="$native/test-certs" >"$cache/windows.configure.log" 2>&1 ||
  { tail -40 "$cache/windows.configure.log"; die "configuring $build failed"; }
nice -n 10 cmake --build "$build" -j"$jobs" >"$cache/windows.build.log" 2>&1 ||
  { grep -m20 -A5 'error' "$cache/windows.build.log" || tail -40 "$cache/windows.build.log"
    die "building $build failed (log: $cache/windows.build.log)"; }
log "Windows DLLs and test programs built in $(( $(date +%s) - start )) s"

module="$build/bin/zoaichatclient.dll"
[ -f "$module" ] || die "no $module"
[ -f "$build/bin/zoaihost.dll" ] || die "no zoaihost.dll beside $module"
# The export table: exactly the two entry points, nothing else.
exports="$("$host-objdump" -p "$module" | awk '
  /^\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
  table && /^\t\[ *[0-9]+\]/ { print $NF; next }
  table { table = 0 }' | sort | tr '\n' ' ')"
[ "$exports" = "CreateChatClient DestroyChatClient " ] || die "unexpected exports of $module: $exports"
log "exports of zoaichatclient.dll: $exports"
# No GNU-only link flag has reached the DLLs' link lines.
if grep -E -- '--version-script|-z,|--no-undefined' "$build/build.ninja" >/dev/null; then
  die "GNU-only link flags in the Windows build: $(grep -oE -- '--version-script[^ ]*|-Wl,-z,[^ ]*|--no-undefined' "$build/build.ninja" | sort -u | tr '\n' ' ')"
fi
[ "$stage" != build ] || exit 0

# --- The tests under Wine ---------------------------------------------------------------------------
wine="$(command -v wine64 || echo /usr/lib/wine/wine64)"
[ -x "$wine" ] || die "no wine64"
winpath() { echo "Z:${1//\//\\}"; }
gcc_runtime="$(dirname "$("$cxx" -print-libgcc-file-name)")"
pthread_runtime="$(dirname "$("$cxx" -print-file-name=libwinpthread-1.dll)")"
export WINEPREFIX="$build/wine"
export WINEDEBUG=-all
# No Mono or Gecko installers on the first start of the prefix, and no debugger attached to a
# program that crashes (it would wait for its user): a crash fails its test at once.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
# The DLLs the programs load: the project's, Qt's, OpenSSL's and libcurl's, the compiler's runtime.
WINEPATH="$(winpath "$build/bin");$(winpath "$prefix/bin");$(winpath "$prefix/qt/bin")"
WINEPATH+=";$(winpath "$gcc_runtime");$(winpath "$pthread_runtime")"
export WINEPATH
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver="$(command -v wineserver)" || die "no wineserver"
# One Wine server with its services for the whole run, started apart from the test programs. A
# server that a program starts goes down again after it, and ctest waits for the services it
# started, which hold the program's output open: 2 to 3 s more for every program.
"$wineserver" -p </dev/null >/dev/null 2>&1
trap '"$wineserver" -k 2>/dev/null || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  log "making the Wine prefix $WINEPREFIX"
  "$wine" wineboot -i </dev/null >"$cache/wineboot.log" 2>&1 || { tail -20 "$cache/wineboot.log"; die "wineboot failed"; }
else
  "$wine" wineboot </dev/null >"$cache/wineboot.log" 2>&1 || { tail -20 "$cache/wineboot.log"; die "wineboot failed"; }
fi

run="$build/refservice-run"
service_log="$build/refservice.out"
"$here/scripts/run-service.sh" --bin "$native/bin" --run "$run" >"$service_log" 2>&1 &
service=$!
stop_service() {
  kill "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
  "$wineserver" -k 2>/dev/null || true
}
trap stop_service EXIT
for _ in $(seq 1 200); do
  grep -q '^profile: ' "$service_log" 2>/dev/null && break
  kill -0 "$service" 2>/dev/null || { cat "$service_log"; die "the reference service did not start"; }
  sleep 0.1
done
profile="$(sed -n 's/^profile: //p' "$service_log")"
[ -n "$profile" ] || die "the reference service gave no profile ($service_log)"
export ZOAI_WIN_REFSERVICE_PROFILE="$profile"
log "reference service on loopback, profile $profile"

start="$(date +%s)"
filter=()
[ -z "${ZOAI_WIN_TESTS:-}" ] || filter=(-R "$ZOAI_WIN_TESTS")
log "test programs under $wine"
status=0
# One at a time: the programs share the prefix's registry, the per-user store of the device id
# that several of them read and write, as one user's programs do on Windows.
ctest --test-dir "$build" --output-on-failure --no-tests=error --timeout 900 -j"${ZOAI_WIN_TEST_JOBS:-1}" \
  ${filter[@]+"${filter[@]}"} || status=$?
log "tests under Wine: $(( $(date +%s) - start )) s"
exit "$status"
