#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prints how many jobs a build runs at once: ZOAI_JOBS when it is set, else the number of cores,
# capped by the memory available now, since each file of the reference service takes about
# 1.2 GB to compile; at least 1. So a 2-core or busy machine does not run out of memory.
set -euo pipefail
if [ -n "${ZOAI_JOBS:-}" ]; then
  case "$ZOAI_JOBS" in
    *[!0-9]* | 0*) echo "ZOAI_JOBS must be a number of jobs from 1 on, not \"$ZOAI_JOBS\"" >&2; exit 2 ;;
  esac
  echo "$ZOAI_JOBS"
  exit 0
fi
cores="$(nproc 2>/dev/null || echo 2)"
available_kb="$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || true)"
jobs="$cores"
if [ -n "$available_kb" ]; then
  by_memory=$((available_kb / (1200 * 1024)))
  [ "$by_memory" -ge 1 ] || by_memory=1
  [ "$by_memory" -ge "$jobs" ] || jobs="$by_memory"
fi
echo "$jobs"
