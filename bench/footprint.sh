#!/usr/bin/env bash
# Size and resident memory of the embedded build (cmake/embedded.cmake)
# against the default build, measured in one run:
#   - stripped size of zun-diaghandler, amd64 and armhf (both with LTTng-UST);
#   - Rss, Pss and private memory of the amd64 daemon, idle and with 1,000
#     sessions open (bench/footprint_bench.cc).
#   bench/footprint.sh        (needs scripts/install-deps.sh armhf)
# Builds in build-footprint/: default and embedded, for amd64 and armhf.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-footprint
jobs=$(nproc)
arm=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake)
quiet() { "$@" >/dev/null; }

# name, then cmake arguments; only what the figures need is built.
configure() {
  local name=$1
  shift
  quiet cmake -S . -B "$dir/$name" -G Ninja -DZUN_BUILD_TESTS=OFF -DZUN_BUILD_BENCH=OFF "$@"
}
configure default-amd64 -DZUN_BUILD_BENCH=ON
configure embedded-amd64 -C cmake/embedded.cmake
configure default-armhf "${arm[@]}"
configure embedded-armhf -C cmake/embedded.cmake "${arm[@]}"
cmake --build "$dir/default-amd64" -j"$jobs" --target zun-diaghandler footprint_bench
for b in embedded-amd64 default-armhf embedded-armhf; do
  cmake --build "$dir/$b" -j"$jobs" --target zun-diaghandler
done

daemon() { echo "$dir/$1/diagHandlerSwU/zun-diaghandler"; }
stripped_size() {  # the default builds carry debug information: strip a copy
  local strip=$2 copy
  copy=$(mktemp)
  "$strip" -o "$copy" "$1"
  stat -c %s "$copy"
  rm -f "$copy"
}
echo "stripped size of zun-diaghandler in bytes (ratio to the default build):"
for arch in amd64 armhf; do
  strip=strip
  [ "$arch" = armhf ] && strip=arm-linux-gnueabihf-strip
  base=$(stripped_size "$(daemon default-$arch)" "$strip")
  small=$(stripped_size "$(daemon embedded-$arch)" "$strip")
  awk -v a="$arch" -v b="$base" -v s="$small" \
    'BEGIN { printf "  %-6s default %9d   embedded %9d (%.2f)\n", a, b, s, s / b }'
done
echo
"$dir/default-amd64/bench/footprint_bench" default="$(daemon default-amd64)" embedded="$(daemon embedded-amd64)"
