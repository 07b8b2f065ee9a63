#!/usr/bin/env bash
# Fails when a file of the library includes a header of a folder above its own, except the ties
# that docs/architecture.md names ("Layers"). From the bottom up:
#   host  <  common  <  env  <  security  <  push, http  <  engine  <  api
# A folder includes its own headers and those of the folders below it; push and http are side by
# side and include neither each other. The public header <zoaichatclient/...> is for everyone.
#   scripts/check-layers.sh            check the tree
#   scripts/check-layers.sh --all      list every include that goes up or sideways, ties included
#   scripts/check-layers.sh ROOT       the same for another checkout
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
all=0
if [ "${1:-}" = "--all" ]; then
  all=1
  shift
fi
root="${1:-$here}"
cd "$root"

level() {
  case "$1" in
    host) echo 0 ;;
    common) echo 1 ;;
    env) echo 2 ;;
    security) echo 3 ;;
    push | http) echo 4 ;;
    engine) echo 5 ;;
    api) echo 6 ;;
    *) echo -1 ;;
  esac
}

# The named ties: "file -> header" lines between the two markers of docs/architecture.md.
ties=""
if [ -f docs/architecture.md ]; then
  ties="$(sed -n '/<!-- layer ties -->/,/<!-- end of layer ties -->/p' docs/architecture.md |
    sed -nE 's/^ *([a-z]+\/[A-Za-z0-9_.\/]+) -> ([a-z]+\/[A-Za-z0-9_.\/]+) *$/\1 -> \2/p')"
fi

found=0
for folder in host common env security push http engine api; do
  [ -d "$folder" ] || continue
  mine="$(level "$folder")"
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    file="${hit%%:*}"
    header="$(sed -E 's/^[^:]*:[0-9]+:#include "([^"]+)".*/\1/' <<<"$hit")"
    target="${header%%/*}"
    theirs="$(level "$target")"
    [ "$theirs" -ge 0 ] || continue # not a folder of the library (a generated header, say)
    [ "$target" = "$folder" ] && continue
    [ "$theirs" -lt "$mine" ] && continue
    if grep -qxF "$file -> $header" <<<"$ties"; then
      [ "$all" = 1 ] && echo "tie: $file -> $header"
      continue
    fi
    echo "$file includes $header: $target is not below $folder"
    found=$((found + 1))
  done < <(grep -rnE '^#include "[a-z]+/' "$folder" --include='*.cpp' --include='*.h' || true)
done

if [ "$found" -gt 0 ]; then
  echo "layers: $found include(s) against the layering of docs/architecture.md" >&2
  exit 1
fi
echo "layers: every include goes down, or is a tie named in docs/architecture.md"
