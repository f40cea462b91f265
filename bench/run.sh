#!/usr/bin/env bash
# Run every benchmark script in this folder, one after the other. Each prints
# its own timings and ratios against the yardstick (GNU tar, compress).
set -euo pipefail
cd "$(dirname "$0")"
for script in ./*.sh; do
  [ "$script" = ./run.sh ] && continue
  echo "=== $script"
  "$script"
done
