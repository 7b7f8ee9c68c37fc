#!/usr/bin/env bash
# Builds the daemon for "the unit's own platform" the way an integrator
# would, with the stand-in playing that platform: the stand-in's libitc and
# libns (shared) and its itc.h and ns.h are installed into a scratch sysroot,
# the tree is configured with ZUN_PLATFORM=unit against that sysroot, and
# the daemon built there (linked to the sysroot's libraries) then runs the
# tests that start a daemon (ctest -L daemon) of the stand-in build.
#   scripts/unit-platform-check.sh [STANDIN_BUILD_DIR]   (default build, built)
# UNIT_DIR (default build-unit) holds the SDK build, the sysroot and the
# unit build.
# Of the unit tests only the ITC binding's is built and run, and the three
# long soaks (chaos, long life, soak) are left out: the other unit tests
# run the same sources on fakes, and the soaks the same daemon code, in the
# stand-in build and under the sanitizers.  UNIT_ALL=1 builds and runs them
# all.
set -euo pipefail
cd "$(dirname "$0")/.."
standin=${1:-build}
dir=${UNIT_DIR:-build-unit}
jobs=$(nproc)

say() { printf '[unit-platform] %s\n' "$*"; }
die() { printf '[unit-platform] FAILED: %s\n' "$*" >&2; exit 1; }

say "the stand-in as the unit's platform: libitc, libns, itc.h, ns.h in $dir/sysroot"
cmake -S . -B "$dir/sdk" -G Ninja -DZUN_STANDIN_SDK=ON -DZUN_BUILD_TESTS=OFF -DZUN_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir/sdk" -j"$jobs" --target zun_itc_shared zun_ns_shared
rm -rf "$dir/sysroot"
cmake --install "$dir/sdk" --component standin-sdk --prefix "$PWD/$dir/sysroot/usr" >/dev/null

say "configuring $dir/daemon with ZUN_PLATFORM=unit"
cmake -S . -B "$dir/daemon" -G Ninja -DZUN_PLATFORM=unit -DCMAKE_PREFIX_PATH="$PWD/$dir/sysroot/usr" >/dev/null
# Nothing of the stand-in is built there: no broker, no tools, no tests that
# start processes.
targets=$(ninja -C "$dir/daemon" -t targets all)
if grep -E '^(zun-itc-broker|zun-itc-link|zun-diagns|zun-cmd|zun-sim|zun_itc_wire|zun_itc_link|e2e_)' <<<"$targets"; then
  die "the unit build has stand-in targets"
fi
if grep -q 'Test *#' <<<"$(ctest --test-dir "$dir/daemon" -N -L 'integration|e2e|daemon')"; then
  die "the unit build registers tests that need the stand-in"
fi
all=${UNIT_ALL:-0}
if [ "$all" = 1 ]; then
  cmake --build "$dir/daemon" -j"$jobs"
else
  cmake --build "$dir/daemon" -j"$jobs" --target zun-diaghandler qel_itc_test
fi

daemon=$dir/daemon/diagHandlerSwU/zun-diaghandler
libs=$(ldd "$daemon")
for lib in libitc.so libns.so; do
  grep -q "$lib => $PWD/$dir/sysroot/" <<<"$libs" || die "the daemon does not load $lib from the sysroot"
done
if [ "$all" = 1 ]; then
  say "unit tests of the unit build"
  ctest --test-dir "$dir/daemon" --output-on-failure -j"$jobs" -L unit
  skip=()
else
  say "the ITC binding's unit test in the unit build"
  ctest --test-dir "$dir/daemon" --output-on-failure -R '^qel_itc_test$'
  skip=(-E '^e2e_(chaos|long_life|soak)_test$')
fi
say "tests that start a daemon, with the unit build's daemon"
ZUN_DAEMON_COMMAND=$PWD/$daemon ctest --test-dir "$standin" --output-on-failure -j"$jobs" -L daemon "${skip[@]}"
