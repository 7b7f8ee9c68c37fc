#!/usr/bin/env bash
# Runs every libFuzzer target of a build briefly on a scratch copy of its corpus.
#   scripts/fuzz.sh BUILD_DIR SECONDS_PER_TARGET
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
seconds=${2:-20}
status=0
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  bin=$(find "$build" -type f -name "$name" -perm -u+x | head -n1)
  [ -n "$bin" ] || { echo "no binary for $name"; status=1; continue; }
  work=$(mktemp -d)
  cp -r "$corpus". "$work/"
  echo "--- $name ($seconds s)"
  if ! "$bin" "$work" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" \
      >"$work/log" 2>&1; then
    tail -n 40 "$work/log"
    status=1
  else
    grep -E "stat::number_of_executed_units|Done" "$work/log" | tail -n 2
  fi
  rm -rf "$work"
done
exit $status
