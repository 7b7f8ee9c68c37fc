#!/usr/bin/env bash
# The long deterministic simulation of a unit: zun-dsim over several seeds,
# one process per seed, as many at once as there are cores.
#   scripts/simulate.sh [-j N] [-p K/M] [DAYS [SEEDS [FIRST_SEED]]]
#       (default 30 days, 4 seeds from seed 1, -j the number of cores)
# -j N   runs N seeds at once.
# -p K/M runs part K (1..M) of the seeds only: the seeds are cut into M
#        ranges of consecutive seeds, as even as they go.  The same command
#        with K = 1 .. M on M machines runs the whole sweep once.
# BUILD_DIR (default build) chooses the build directory; zun-dsim is built
# there first.  Each seed's lines are printed whole when it ends; a failure
# prints its seed, simulated time, the invariant and the last events, and how
# to replay it; the exit status is then 1.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
jobs=$(nproc)
part=1/1
while getopts "j:p:" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    p) part=$OPTARG ;;
    *) echo "usage: $0 [-j N] [-p K/M] [DAYS [SEEDS [FIRST_SEED]]]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
days=${1:-30}
seeds=${2:-4}
first=${3:-1}
k=${part%/*}
m=${part#*/}
for v in "$jobs" "$seeds" "$first" "$k" "$m"; do
  [[ $v =~ ^[0-9]+$ ]] || { echo "$0: not a number: $v" >&2; exit 2; }
done
if (( jobs < 1 || m < 1 || k < 1 || k > m )); then
  echo "$0: -j needs at least 1, -p K/M needs 1 <= K <= M" >&2
  exit 2
fi
# Part K of M: seeds [lo, hi) of the sweep, the first (seeds % M) parts one longer.
base=$((seeds / m))
extra=$((seeds % m))
lo=$((first + (k - 1) * base + (k - 1 < extra ? k - 1 : extra)))
hi=$((lo + base + (k - 1 < extra ? 1 : 0)))

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja
fi
cmake --build "$build" --target zun-dsim
dsim="$build/tools/zun-dsim"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "seeds $lo to $((hi - 1)) (part $k of $m of $seeds seeds from $first), $days days each, $jobs at once"
start=$(date +%s%N)
failed=0
running=0
# Prints the lines of every seed that has ended, in the order they end.
collect() {
  local f
  for f in "$out"/*.rc; do
    [ -e "$f" ] || continue
    local s=${f%.rc}
    cat "$s.out"
    [ "$(cat "$f")" = 0 ] || failed=$((failed + 1))
    rm -f "$f" "$s.out"
    running=$((running - 1))
  done
}
for ((s = lo; s < hi; s++)); do
  while (( running >= jobs )); do
    wait -n || true
    collect
  done
  ( rc=0; "$dsim" --seed "$s" --days "$days" >"$out/$s.out" 2>&1 || rc=$?; echo "$rc" >"$out/$s.rc.tmp"; mv "$out/$s.rc.tmp" "$out/$s.rc" ) &
  running=$((running + 1))
done
while (( running > 0 )); do
  wait -n || true
  collect
done
awk -v n=$((hi - lo)) -v d="$days" -v f="$failed" -v ns=$(( $(date +%s%N) - start )) 'BEGIN {
  w = ns / 1e9
  printf "sweep: %d seeds x %s days, %d failed, %.1f s wall (%.1f sim days per wall minute)\n", n, d, f, w, (w > 0 ? n * d * 60 / w : 0)
}'
[ "$failed" -eq 0 ]
