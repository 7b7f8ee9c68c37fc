#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   scripts/test.sh [extra cmake arguments]
# BUILD_DIR (default build) chooses the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja "$@"
cmake --build "$build" -j"$(nproc)"

# The tracing tests record a real LTTng session.
sessiond=$(scripts/lttng-sessiond.sh start)
trap 'scripts/lttng-sessiond.sh stop "$sessiond"' EXIT

ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
