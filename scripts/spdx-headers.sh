#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The licence line every first-party source file begins with (docs/architecture.md, "Licence
# headers"): "SPDX-License-Identifier: Apache-2.0" in the file's own comment syntax, first in the
# file or right after a script's "#!" line.
#   scripts/spdx-headers.sh --check [file...]   lists the files without it; fails when there are any
#   scripts/spdx-headers.sh [file...]           adds it to the files without it
# Without files: every tracked C++, Thrift, CMake, shell, Python and linker-script file of the
# project (fuzz corpora, data and docs have none).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.thrift' '*.cmake' '*.cmake.in' \
    'CMakeLists.txt' '*/CMakeLists.txt' '*.sh' '*.py' '*.map' | sort -u)
fi

tag="SPDX-License-Identifier: Apache-2.0"
missing=0
for f in "${files[@]}"; do
  head -n 3 "$f" | grep -q "SPDX-License-Identifier:" && continue
  missing=$((missing + 1))
  if [ "$check" -eq 1 ]; then
    echo "$f"
    continue
  fi
  case "$f" in
    *.cpp | *.h | *.thrift) line="// $tag" ;;
    *.map) line="/* $tag */" ;;
    *) line="# $tag" ;;
  esac
  if head -n 1 "$f" | grep -q '^#!'; then
    sed -i "1a $line" "$f"
  else
    sed -i "1i $line" "$f"
  fi
done
if [ "$check" -eq 1 ] && [ "$missing" -gt 0 ]; then
  echo "spdx: $missing files without \"$tag\" (scripts/spdx-headers.sh adds it)" >&2
  exit 1
fi
