#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages as a distribution would and uses only them: configures a packaging
# tree (prefix /usr, Debian's build flags, no run path, the plug-in in a private folder, no tests),
# builds it, makes the packages with `cpack -G DEB`, checks them with lintian (any error fails),
# checks that no installed program or library carries a run path and that every dependency names
# one of these packages or a package this system has, unpacks them into a scratch root and runs
# scripts/check-package.sh --installed on it: the console example and zoai-chat answered by the
# packaged reference service.
#   scripts/check-deb.sh [packaging-tree]     (default build/deb; the .deb files stay in it)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/deb}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
log="$build/packages.log"
mkdir -p "$build"
: >"$log"
failed() {
  echo "deb: $1; the last lines of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
}

# Debian's hardening and optimisation flags, as dpkg-buildpackage hands them to a build.
# Given on the command line, so that they hold for a tree configured before too.
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cxxflags="$(flags CXXFLAGS) $(flags CPPFLAGS)"
ldflags="$(flags LDFLAGS)"
ZOAI_BUILD_LOG="$log" BUILD_TYPE=RelWithDebInfo "$here/scripts/build.sh" "$build" \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_RPATH= -DZOAI_INSTALL_PLUGIN_ROOT=zoaichatclient \
  -DZOAI_BUILD_TESTS=OFF -DZOAI_BUILD_BENCH=OFF -DZOAI_BUILD_FUZZ=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags"

rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB) >>"$log" 2>&1 || failed "cpack failed"
debs=("$build"/*.deb)
[ -e "${debs[0]}" ] || failed "cpack made no package"
names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
for want in libzoaichatclient1 libzoaichatclient-dev zoai-chat zoai-refservice; do
  case " ${names[*]} " in *" $want "*) ;; *) failed "no package $want (made: ${names[*]})" ;; esac
done
echo "deb: ${names[*]}"

# lintian complains when it runs as root; that line is not about the packages.
lintian --pedantic "${debs[@]}" 2>&1 | grep -v 'running with root privileges' >"$tmp/lintian" || true
cat "$tmp/lintian" >>"$log"
if grep -q '^E: ' "$tmp/lintian"; then
  grep '^E: ' "$tmp/lintian" >&2
  failed "lintian found errors"
fi
echo "deb: lintian: no error, $(grep -c '^W: ' "$tmp/lintian" || true) warnings" \
  "($(grep '^W: ' "$tmp/lintian" | awk '{print $3}' | sort -u | tr '\n' ' '))"

for deb in "${debs[@]}"; do
  # Depends: "a (>= 1), b | c": every alternative's name.
  for dep in $(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/:any//' | awk 'NF {print $1}'); do
    case " ${names[*]} " in *" $dep "*) continue ;; esac
    dpkg-query -W -f='${Status}' "$dep" 2>/dev/null | grep -q "install ok installed" ||
      failed "$(basename "$deb") depends on $dep, which this system does not have"
  done
  dpkg-deb -x "$deb" "$tmp/root"
done
while IFS= read -r -d '' elf; do
  if readelf -d "$elf" 2>/dev/null | grep -qE '\((RPATH|RUNPATH)\)'; then
    failed "${elf#"$tmp/root"} carries a run path"
  fi
done < <(find "$tmp/root" -type f \( -perm -u+x -o -name '*.so*' \) -print0)
echo "deb: dependencies resolve; no run path in any program or library"

"$here/scripts/check-package.sh" --installed "$tmp/root/usr"
