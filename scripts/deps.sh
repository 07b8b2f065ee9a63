#!/usr/bin/env bash
# Installs the Debian packages the project needs, when they are missing. Idempotent: a machine that
# has them all is left untouched and nothing is downloaded.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config git ca-certificates openssl
  qtbase5-dev qtbase5-dev-tools libqt5websockets5-dev
  thrift-compiler libthrift-dev
  libcrypto++-dev libssl-dev libboost-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libnghttp2-dev zlib1g-dev
  clang libclang-rt-14-dev llvm clang-format
)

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
