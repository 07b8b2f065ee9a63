#!/usr/bin/env bash
# Installs the Debian packages of the named groups, when they are missing. Idempotent: a machine
# that has them all is left untouched and nothing is downloaded.
#   scripts/deps.sh [group...]      groups: build, test, fuzz (default: all three)
#     build  what the module, the host runtime, the push SDK plug-in, the command-line client, the
#            reference service, their manual pages (help2man) and the examples are built with
#            (scripts/run-main.sh)
#     test   build, plus GoogleTest, Google Benchmark, clang-format, clang-tidy and Python
#            (scripts/test.sh, scripts/perf-report.sh), and what the Debian packages are made and
#            checked with: dpkg-dev (dpkg-shlibdeps, dpkg-buildflags), file, lintian
#            (scripts/check-deb.sh)
#     fuzz   build, plus clang and its sanitizer runtimes (scripts/fuzz.sh)
#     tsan   what scripts/tsan.sh needs beyond build and test: dpkg-source, to unpack Qt's sources
set -euo pipefail

build=(
  cmake ninja-build g++ make pkg-config git ca-certificates openssl
  qtbase5-dev qtbase5-dev-tools libqt5websockets5-dev
  thrift-compiler libthrift-dev
  libcrypto++-dev libssl-dev libboost-dev libcurl4-openssl-dev libnghttp2-dev zlib1g-dev libedit-dev
  help2man
)
test=(libgtest-dev libgmock-dev googletest libbenchmark-dev clang-format clang-tidy python3
  dpkg-dev file lintian)
fuzz=(clang libclang-rt-14-dev llvm)
tsan=(dpkg-dev)

groups=("$@")
[ ${#groups[@]} -ne 0 ] || groups=(build test fuzz)
packages=("${build[@]}")
for g in "${groups[@]}"; do
  case "$g" in
    build) ;;
    test) packages+=("${test[@]}") ;;
    fuzz) packages+=("${fuzz[@]}") ;;
    tsan) packages+=("${tsan[@]}") ;;
    *) echo "deps: unknown group: $g (groups: build, test, fuzz, tsan)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
