#!/usr/bin/env bash
# Which lines and branches of the daemon's own code a simulator sweep runs.
#   scripts/sim-coverage.sh [DAYS [SEEDS [FIRST_SEED]]]   (default 1 day, 4 seeds, seed 1)
# Builds zun-dsim with gcc --coverage in a build directory of its own
# (COV_BUILD_DIR, default build-cov), runs the sweep, and prints line and
# branch coverage per file and in all of the daemon's code (diagHandlerSwU/src,
# vmtUtilLU/src, zun-obs-vmtutil headers; not tests, tools or platform, nor
# the process's start-up and the real platform's bindings),
# then every line never run; lines marked as out of any input's reach are
# listed with why and counted only in the last total.  COV_HTML=DIR also
# writes an HTML report there.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${COV_BUILD_DIR:-build-cov}
days=${1:-1}
seeds=${2:-4}
first=${3:-1}

if [ ! -f "$build/build.ninja" ]; then
  # -O0 so that every line counts where it stands; no benchmarks.  The
  # simulator needs the tests' capture variants, so tests stay on.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_CXX_FLAGS="--coverage -O0" -DCMAKE_C_FLAGS="--coverage -O0" \
    -DCMAKE_EXE_LINKER_FLAGS=--coverage -DZUN_BUILD_BENCH=OFF \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
fi
cmake --build "$build" -j"${JOBS:-2}" --target zun-dsim

# Counts of an earlier run would add up with this one's.
find "$build" -name '*.gcda' -delete
"$build/tools/zun-dsim" --seed "$first" --seeds "$seeds" --days "$days"

# The daemon's own code: what it ships, not its tests, fakes, trace
# providers or the capture log backend the simulator logs through.
filters=(--filter 'diagHandlerSwU/src/' --filter 'vmtUtilLU/src/' --filter 'zun-obs-vmtutil/include/'
         --exclude '.*_test\.cc$' --exclude '.*Test\.cc$' --exclude '.*/Fake[^/]*$'
         --exclude '.*_tp\.(cc|h)$' --exclude '.*/log_(capture|lttng_probe|lttng_probe_app|test_app)\.cc$'
         --exclude '.*/log_capture\.h$' --exclude '.*/DiagHandlerMain\.cc$'
         # The process and the real platform, which the simulator replaces
         # by design and the end-to-end tests run: start-up, the command
         # line, the fatal line, the service manager, the process name, and
         # the bindings to the ITC and name-server libraries.
         --exclude '.*/DiagHandlerStartup\.cc$' --exclude '.*/DaemonOptions\.cc$' --exclude '.*/FatalError\.(cc|h)$'
         --exclude '.*/ServiceManagerNotifier\.(cc|h)$' --exclude '.*/trace_proc\.cc$' --exclude '.*/qel_itc\.cc$'
         --exclude '.*/ns_library\.cc$')
# Lines only asserting the impossible or throwing on a broken process are
# counted like any other; decisions the compiler adds (exception paths) are not.
# Lines no input can reach in this daemon are marked GCOVR_EXCL_LINE or
# GCOVR_EXCL_START ... GCOVR_EXCL_STOP in the source, each with why; they are
# listed here, left out of the first figures and counted in the last one.
# (CMake's compiler checks leave coverage notes without sources.)
common=(--root . --object-directory "$build" --exclude-directories '.*/CMakeFiles/[0-9][^/]*' "${filters[@]}"
        --exclude-throw-branches --exclude-unreachable-branches)
echo
echo "=== lines and branches run by $seeds seed(s) x $days day(s), from seed $first"
echo "--- left out: lines no input can reach, and why"
grep -rn --include='*.cc' --include='*.h' -E 'GCOVR_EXCL_(LINE|START)' \
    diagHandlerSwU/src vmtUtilLU/src zun-obs-vmtutil/include |
  grep -v -E '(_test|Test)\.cc:' | sed -E 's/^([^:]+:[0-9]+):.*GCOVR_EXCL_(LINE|START):?[[:space:]]*/\1: /'
echo "--- branches"
gcovr "${common[@]}" --txt --branches --sort-uncovered
echo "--- lines (Missing: the lines never run)"
gcovr "${common[@]}" --txt --sort-uncovered --print-summary
echo "--- every line counted, the unreachable ones too"
gcovr "${common[@]}" --exclude-pattern-prefix NOTHING_MARKED --txt /dev/null --print-summary
if [ -n "${COV_HTML:-}" ]; then
  mkdir -p "$COV_HTML"
  gcovr "${common[@]}" --html-details "$COV_HTML/index.html"
  echo "HTML report: $COV_HTML/index.html"
fi
