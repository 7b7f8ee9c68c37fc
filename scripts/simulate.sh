#!/usr/bin/env bash
# The long deterministic simulation of a unit: zun-dsim over several seeds.
#   scripts/simulate.sh [DAYS [SEEDS [FIRST_SEED]]]     (default 30 days, 4 seeds, seed 1)
# BUILD_DIR (default build) chooses the build directory; zun-dsim is built
# there first.  A failure prints its seed, simulated time, the invariant and
# the last events, and how to replay it; the exit status is then 1.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
days=${1:-30}
seeds=${2:-4}
first=${3:-1}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja
fi
cmake --build "$build" --target zun-dsim
exec "$build/tools/zun-dsim" --seed "$first" --seeds "$seeds" --days "$days"
