#!/usr/bin/env bash
# Runs every libFuzzer target of a build briefly on a scratch copy of its corpus.
#   scripts/fuzz.sh BUILD_DIR SECONDS_PER_TARGET
# A libFuzzer run uses one core: as many targets run at once as there are
# cores (FUZZ_JOBS to choose), each for the whole SECONDS_PER_TARGET; the
# reports are printed in the order of the corpora.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
seconds=${2:-20}
jobs=${FUZZ_JOBS:-$(nproc)}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fuzz_one() {
  local name=$1 bin=$2 work=$scratch/$1
  mkdir -p "$work/corpus"
  cp -r "fuzz/corpus/$name/." "$work/corpus/"
  if "$bin" "$work/corpus" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" \
      >"$work/log" 2>&1; then
    echo 0 >"$work/status"
  else
    echo 1 >"$work/status"
  fi
}

names=()
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  names+=("$name")
  bin=$(find "$build" -type f -name "$name" -perm -u+x | head -n1)
  if [ -z "$bin" ]; then
    mkdir -p "$scratch/$name"
    echo "no binary for $name" >"$scratch/$name/log"
    echo 1 >"$scratch/$name/status"
    continue
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$name" "$bin" &
done
wait

status=0
for name in "${names[@]}"; do
  echo "--- $name ($seconds s)"
  if [ "$(cat "$scratch/$name/status")" != 0 ]; then
    tail -n 40 "$scratch/$name/log"
    status=1
  else
    grep -E "stat::number_of_executed_units|Done" "$scratch/$name/log" | tail -n 2
  fi
done
exit $status
